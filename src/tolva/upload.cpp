/*
 * Connects the upload handler to the service and serves the stored files. InstallUploads gives the
 * handler its logger and token check before it registers the end point, then mounts the download
 * area and starts a background sweeper, both on the same store folder. A download request loses
 * its prefix before the file server sees it, and PrefixedWriter puts the prefix back into
 * redirects on the way out.
 */
#include "tolva/upload.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "act/act.h"
#include "hoist/hoist.h"
#include "lum/lum.h"
#include "tolva/config.h"
#include "usermgr/umapi.h"
#include "vela/config.h"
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

zep::HandlerFunc downloadArea(const std::string& store) {
  const std::string prefix(kDownloadPrefix);
  const std::string mount = prefix.substr(0, prefix.size() - 1);  // "/dl"
  auto files = zep::FileServer(store);
  return [files, prefix, mount](zep::ResponseWriter& w, zep::Request& r) {
    if (!r.path.starts_with(prefix)) return zep::Error(w, "404 page not found", 404);
    zep::Request inner = r;
    // Cutting the mount, which has no trailing slash, turns "/dl/app/x" into "/app/x" and so keeps
    // the leading slash.
    inner.path = r.path.substr(mount.size());
    // A raw path that spells the prefix differently cannot be cut at the same length, so it is
    // left empty.
    inner.rawPath = r.rawPath.starts_with(prefix) ? r.rawPath.substr(mount.size()) : std::string();
    PrefixedWriter pw(w, mount);
    files(pw, inner);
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

void InstallUploads(ServiceConfig& cfg, zep::Mux* mux) {
  act::Assert(cfg.Config.Uploader != nullptr, "uploader not initialized");
  hoist::Handler& up = *cfg.Config.Uploader;
  up.WithLogger([](const std::string& format, const std::vector<zep::Arg>& args) {
    std::string text = zep::Sprintf(format, std::span<const zep::Arg>(args.data(), args.size()));
    while (!text.empty() && text.back() == '\n') text.pop_back();  // one record is one line already
    lum::Log(text);
  });
  up.OnBeforeUpload([](std::string& token, const zep::Request& r) -> std::optional<std::string> {
    if (auto refused = usermgr::AuthorizeUpload(token, r)) return refused->Error();
    return std::nullopt;
  });
  vela::InstallUploader(cfg.Config, kUploadEndPoint, mux);

  const std::string store = up.Conf().Store;
  (mux ? *mux : zep::DefaultMux()).Handle(kDownloadPrefix, downloadArea(store));

  // Files uploaded but never registered (registration moves them into a folder) go after a day.
  std::thread([store] {
    // The first sweep runs at once, before any sleep. The thread is detached and holds its own
    // copy of the path, since InstallUploads returns while it runs.
    for (;;) {
      SweepStore(store, std::chrono::system_clock::now(), kStoreKeep);
      std::this_thread::sleep_for(kSweepEvery);
    }
  }).detach();
}

}  // namespace tolva
