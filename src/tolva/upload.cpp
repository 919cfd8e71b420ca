#include "tolva/upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "act/act.h"
#include "base/ascii.h"
#include "hoist/hoist.h"
#include "lum/lum.h"
#include "tolva/config.h"
#include "usermgr/umapi.h"
#include "zep/file_sender.h"
#include "zep/mux.h"
#include "zep/static_files.h"

namespace tolva {

namespace {

namespace fs = std::filesystem;

constexpr auto kSweepEvery = std::chrono::hours(1);
// With hourly sweeps a file goes about 24 to 25 hours after its last change: one written at 10:00
// survives a sweep at 09:30 the next day and goes at 10:30.
constexpr auto kStoreKeep = std::chrono::hours(24);

// The file server makes its redirects from the path it was given; below the download prefix they must keep
// the prefix.
class PrefixedWriter : public zep::ResponseWriter, public zep::FileSender {
 public:
  PrefixedWriter(zep::ResponseWriter& w, std::string prefix) : w_(w), prefix_(std::move(prefix)) {}
  zep::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (status >= 300 && status < 400) {
      // With the prefix "/dl" a redirect to "/app/" becomes "/dl/app/"; a location without a
      // leading slash stays as it is.
      std::string loc = w_.Header().Get("Location");
      if (loc.starts_with('/')) w_.Header().Set("Location", prefix_ + loc);
    }
    w_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    if (w_.Status() == 0) WriteHeader(200);
    w_.Write(data);
  }
  int Status() const override { return w_.Status(); }
  void Flush() override { w_.Flush(); }
  // File bytes pass unchanged: the server's writer may send them straight from the file.
  bool WriteFile(int fd, std::int64_t offset, std::int64_t length) override {
    auto* sender = dynamic_cast<zep::FileSender*>(&w_);
    if (!sender) return false;
    if (w_.Status() == 0) WriteHeader(200);
    return sender->WriteFile(fd, offset, length);
  }

 private:
  zep::ResponseWriter& w_;
  std::string prefix_;
};

// Types a browser shows without running anything of the file (svg is an image that runs scripts); every other
// file of the store is sent as a download.
bool passiveType(std::string_view type) {
  type = type.substr(0, type.find(';'));
  type = base::TrimRightASCII(type, " ");
  static constexpr std::string_view kPassive[] = {
      "image/png",        "image/jpeg",         "image/gif",       "image/webp",         "image/bmp",
      "image/x-icon",     "image/vnd.microsoft.icon",              "text/plain",         "application/pdf",
      "application/octet-stream", "application/zip", "application/gzip", "application/x-gzip",
      "application/x-tar", "application/x-7z-compressed", "application/vnd.android.package-archive",
  };
  for (std::string_view p : kPassive) {
    if (zep::EqualFold(type, p)) return true;
  }
  return false;
}

// Hidden names (merges in progress, partial downloads) are no files of the store.
bool hiddenSegment(std::string_view path) {
  for (std::size_t at = 0; (at = path.find("/.", at)) != std::string_view::npos; ++at) {
    if (at + 2 < path.size()) return true;  // "/." alone ends the path, which cleaning takes care of
  }
  return false;
}

// Uploaded files are served on the console's origin: nothing in them may run there. Every answer forbids
// type sniffing and sandboxes whatever a browser makes of it; a file that is not of a passive type is a
// download. The store's own listing (a folder's answer) is shown.
class StoreWriter : public PrefixedWriter {
 public:
  StoreWriter(zep::ResponseWriter& w, std::string prefix, bool folder)
      : PrefixedWriter(w, std::move(prefix)), folder_(folder) {}
  void WriteHeader(int status) override {
    auto& h = Header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Content-Security-Policy", "sandbox; default-src 'none'");
    if ((status == 200 || status == 206) && !folder_ && !passiveType(h.Get("Content-Type"))) {
      h.Set("Content-Disposition", "attachment");
    }
    PrefixedWriter::WriteHeader(status);
  }

 private:
  bool folder_;
};

zep::HandlerFunc downloadArea(const std::string& store, bool listings) {
  const std::string prefix(kDownloadPrefix);
  const std::string mount = prefix.substr(0, prefix.size() - 1);  // "/dl"
  zep::FileServerOptions o;
  o.indexPages = false;  // an uploaded index.html is a file like any other
  o.listings = listings;
  o.listed = [](std::string_view name, bool folder) {
    return !name.starts_with('.') && !(folder && name.starts_with("MK_"));
  };
  auto files = zep::FileServer(store, std::move(o));
  return [files, prefix, mount](zep::ResponseWriter& w, zep::Request& r) {
    if (!r.path.starts_with(prefix)) return zep::Error(w, "404 page not found", 404);
    zep::Request inner = r;
    inner.path = r.path.substr(mount.size());
    inner.rawPath = r.rawPath.starts_with(prefix) ? r.rawPath.substr(mount.size()) : std::string();
    StoreWriter sw(w, mount, inner.path.ends_with('/'));
    if (hiddenSegment(inner.path)) return zep::Error(sw, "404 page not found", 404);
    files(sw, inner);
  };
}

}  // namespace

int SweepStore(const std::string& dir, std::chrono::system_clock::time_point now, std::chrono::hours maxAge) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    // lstat looks at a symbolic link itself, so a link is aged and removed as an entry of its own,
    // even when it points to a folder.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - modified < maxAge) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

void InstallUploads(std::shared_ptr<hoist::Handler> uploader, const UploadSettings& settings,
                    const usermgr::UMS& ums, zep::Mux* mux) {
  act::Assert(uploader != nullptr, "uploader not initialized");
  hoist::Handler& up = *uploader;
  up.WithLogger([](const std::string& format, const std::vector<zep::Arg>& args) {
    std::string text = zep::Sprintf(format, std::span<const zep::Arg>(args.data(), args.size()));
    while (!text.empty() && text.back() == '\n') text.pop_back();  // one record is one line already
    lum::Log(text);
  });
  up.OnBeforeUpload([ums](std::string& token, const zep::Request& r) -> std::optional<std::string> {
    if (auto refused = ums.AuthorizeUpload(token, r)) return refused->Error();
    return std::nullopt;
  });
  zep::Mux& m = mux ? *mux : zep::DefaultMux();
  m.Handle(kUploadEndPoint, [uploader](zep::ResponseWriter& w, zep::Request& r) { uploader->ServeHTTP(w, r); });
  // The body goes to the handler as it arrives, so no upload is held in memory.
  m.SetBodyReader(kUploadEndPoint, [uploader](const zep::Request&) { return uploader->Reader(); });
  // The server's cap on top of the handler's own: an upload request may carry one chunk and its form, or,
  // without a chunk size, one whole file of at most `limit`.
  const std::int64_t chunk = settings.Handler.Chunk;
  const std::int64_t whole = settings.Handler.Limit;
  m.SetBodyLimit(kUploadEndPoint,
                 static_cast<std::size_t>(std::max<std::int64_t>(chunk > 0 ? chunk : whole, 0)) + 64 * 1024);

  const std::string store = up.Conf().Store;
  m.Handle(kDownloadPrefix, downloadArea(store, settings.Listing));

  // Files uploaded but never registered (registration moves them into a folder) go after a day.
  std::thread([store] {
    for (;;) {
      SweepStore(store, std::chrono::system_clock::now(), kStoreKeep);
      std::this_thread::sleep_for(kSweepEvery);
    }
  }).detach();
}

}  // namespace tolva
