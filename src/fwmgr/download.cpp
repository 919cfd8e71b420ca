// The firmware cache in front of the repository, and the console's pass-through download.
//
// Cache layout: FwDir/<part type>/<part version>/<model>[/<fmodel>][/MK_<master key>]/<image type>/<file>. A
// folder holds one file for good. One download per folder runs at a time, and the checks that come while it runs
// wait for it and share its outcome. It writes a temporary file of its own and links it under the repository's
// name only once the answer's framing has confirmed the body whole, so a reader never sees a partial file.
//
// Instances sharing the cache folder (on a shared file system) download once between them too: the one that
// creates the folder's marker file downloads, touching the marker as bytes arrive, and the others poll for the
// file. Where the file system has no hard links the file is published by an atomic rename instead, which the
// marker keeps to one writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "act/act.h"
#include "base/fd.h"
#include "base/hex.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "fwmgr/internal/repo.h"
#include "fwmgr/internal/state.h"
#include "sqo/sqo.h"
#include "vela/request.h"
#include "zep/metrics.h"

namespace fwmgr::internal {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRepoFiles = "/api/fw";
constexpr auto kConsoleLimit = std::chrono::seconds(9);
// A temporary file this old belongs to a download that died with its process.
constexpr auto kStaleTemp = std::chrono::hours(1);
// Temporary files start with this; the cache never takes a hidden entry for its file.
constexpr const char* kTempPrefix = ".firmware-";
// The marker of a download in progress in some process; a temporary entry, so a long-dead one is swept too.
constexpr const char* kFetchMarker = ".firmware-fetching";
// How often a process waiting for another one's download looks at the folder, and how often the downloader
// touches the marker (at most).
constexpr auto kMarkerPoll = std::chrono::milliseconds(50);
constexpr auto kMarkerTouch = std::chrono::seconds(1);

// What a cache folder was last found to hold, so a check costs one stat of the file instead of creating the
// folder path, listing the folder and reading the file's MD5 again. The entry holds while the file keeps its
// inode, size and modification time; otherwise the folder is looked at as on the first request.
struct Known {
  fs::path file;
  std::string addr;  // without the model suffix of a fresh download
  std::string md5;
  struct stat st {};
};
std::mutex gKnownMu;
std::unordered_map<std::string, Known> gKnown;

// The download of one cache folder in this process. The check that finds the folder empty runs it; checks
// for the same folder meanwhile wait for its outcome instead of downloading again. It leaves the table when it
// ends, so after a failure the next check tries again.
using Clock = std::chrono::steady_clock;
struct Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<act::Error> failure;
  Known file;
  // When the download last received bytes (or began), as steady-clock ticks; written without the lock.
  std::atomic<Clock::rep> progressAt{Clock::now().time_since_epoch().count()};
};

// A waiting check gives up on a download that has received nothing for this long, so that a stalled repository
// does not keep a handler thread for every waiting check until the download's own limit ends it; the download
// goes on, and a check after it finds the file.
std::atomic<std::chrono::milliseconds::rep> gStallLimit{std::chrono::milliseconds(std::chrono::seconds(10)).count()};
std::mutex gFlightsMu;
std::unordered_map<std::string, std::shared_ptr<Flight>> gFlights;

// Off only in tests, to stand for a file system without hard links.
std::atomic<bool> gHardLinks{true};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::optional<Known> knownFile(const std::string& folder) {
  Known k;
  {
    std::lock_guard lock(gKnownMu);
    auto it = gKnown.find(folder);
    if (it == gKnown.end()) return std::nullopt;
    k = it->second;
  }
  struct stat now {};
  if (::stat(k.file.c_str(), &now) == 0 && S_ISREG(now.st_mode) && sameFile(now, k.st)) return k;
  std::lock_guard lock(gKnownMu);
  gKnown.erase(folder);
  return std::nullopt;
}

// Remembers the folder's file with the MD5 computed while the file had the status st.
void remember(const std::string& folder, const fs::path& file, const std::string& addr, const std::string& md5,
              const struct stat& st) {
  std::lock_guard lock(gKnownMu);
  gKnown[folder] = Known{file, addr, md5, st};
}

// The file's MD5, with the status the file had before it was read: should the file change meanwhile, the next
// check sees another status and reads it again.
std::string fileMd5(const fs::path& file, struct stat& st) {
  act::Assert(::stat(file.c_str(), &st) == 0, "stat " + file.string() + ": " + std::strerror(errno));
  std::ifstream in(file, std::ios::binary);
  act::Assert(static_cast<bool>(in), "open " + file.string() + ": " + std::strerror(errno));
  Md5 md5;
  std::string buf(1 << 16, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) md5.Update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  act::Assert(in.eof(), "read " + file.string() + " failed");
  return md5.Hex();
}

// The first entry of the folder in name order, leaving out hidden ones (downloads in progress). Runs under the
// folder's lock, so a stale temporary file can only be left over from a process that died while downloading.
std::optional<fs::path> cachedFile(const fs::path& folder) {
  std::optional<fs::path> first;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kTempPrefix)) {
      std::error_code ec;
      const auto mtime = fs::last_write_time(e.path(), ec);
      if (!ec && fs::file_time_type::clock::now() - mtime > kStaleTemp) fs::remove(e.path(), ec);
      continue;
    }
    if (name.starts_with(".")) continue;
    if (!first || name < first->filename().string()) first = e.path();
  }
  return first;
}

// Each path segment keeps the characters a URL path allows as they are; the rest is percent-encoded.
std::string urlPath(const std::string& rel) {
  return base::PercentEncoded(rel, "-_.~/");
}

std::string addrOf(const State& s, const fs::path& file) {
  std::string path = file.string();
  std::string pre = s.opts.PreDir;
  while (pre.size() > 1 && pre.back() == '/') pre.pop_back();
  std::string rel;
  if (!pre.empty() && path.starts_with(pre + "/")) {
    rel = path.substr(pre.size() + 1);
  } else {
    rel = file.lexically_relative(pre).string();
  }
  return s.opts.DomainPfx + "/dl/" + urlPath(rel);
}

std::string imageTypeOf(const std::string& partType, const std::string& imageType) {
  if (partType == "ap") return imageType;
  if (partType == "mcu") return "mcu";
  return "";
}

std::string masterKeyUrl(const State& s, const std::string& partType, const std::string& serial) {
  return s.opts.Licmgr + kRepoFiles + "?" + vela::EncodeForm({{"ftype", {partType}}, {"serial", {serial}}});
}

// The master key from a HEAD answer; raises its failure.
std::string masterKeyOf(const HeadAnswer& a) {
  if (a.failure) throw *a.failure;
  return a.header.Get("X-MasterKey");
}

// Removes the temporary file unless it was handed on.
struct TempFile {
  fs::path path;
  ~TempFile() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};

// Puts the finished temporary file under its name without ever replacing a file there; false when one was
// there already. A hard link where the file system has them; else an atomic rename (without replacing where
// the kernel can promise it, else after a look, safe because the folder's marker leaves one writer).
bool publish(TempFile& temp, const fs::path& file) {
  const int linked = gHardLinks.load() ? ::link(temp.path.c_str(), file.c_str()) : (errno = EPERM, -1);
  if (linked == 0) return true;
  if (errno == EEXIST) return false;
  act::Assert(errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK,
              "link " + file.string() + ": " + std::strerror(errno));
  if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) {
    temp.path.clear();
    return true;
  }
  if (errno == EEXIST) return false;
  act::Assert(errno == EINVAL || errno == ENOSYS, "rename " + file.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) return false;
  act::Assert(::rename(temp.path.c_str(), file.c_str()) == 0, "rename " + file.string() + ": " + std::strerror(errno));
  temp.path.clear();
  return true;
}

// GETs the address with the query into the writer; returns the answer (its X-FileName header names the file).
// Raises for a transport failure and for a status other than 200 (with the address, the status and the body).
RepoAnswer httpFileDownload(const std::string& addr, const vela::Params& query,
                             const std::function<void(std::string_view)>& writer) {
  RepoCall call;
  call.url = addr;
  call.query = query;
  call.sink = writer;
  RepoAnswer a = RepoRequest(call);
  if (a.status != 200) {
    throw act::Error("GET " + addr + "?" + vela::EncodeForm(query) + "\nERROR: HTTP/" + std::to_string(a.status) +
                     " " + std::string(base::TrimSpace(a.body)));
  }
  return a;
}

// The last path element of the repository's file name; raises when it names no file.
std::string fileNameOf(const std::string& header) {
  std::string name = header;
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  name = std::string(base::TrimSpace(name));
  act::Assert(OneComponent(name) && !name.starts_with("."),
              "repository sent no usable X-FileName (" + logText(header) + ")");
  return name;
}

// The answer's framing must confirm the body whole: a length the body matches, or chunked coding, whose last
// chunk the client library insists on. A body that simply ends with the connection may have been cut short.
void confirmLength(const zep::Headers& header, std::uint64_t received, const std::string& what) {
  const std::string length(base::TrimSpace(header.Get("Content-Length")));
  if (!length.empty()) {
    std::uint64_t want = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), want);
    act::Assert(ec == std::errc() && end == length.data() + length.size(),
                what + ": the repository sent an unreadable Content-Length " + logText(length));
    act::Assert(want == received, what + ": " + std::to_string(received) + " of " + std::to_string(want) +
                                      " bytes received");
    return;
  }
  std::string coding = base::ToLower(header.Get("Transfer-Encoding"));
  act::Assert(coding.find("chunked") != std::string::npos,
              what + ": the repository sent neither a length nor chunked coding, so the " +
                  std::to_string(received) + " bytes received may be cut short; not cached");
}

// One level of a cache folder's path; an optional level is left out when empty.
struct Level {
  std::string_view text;
  bool optional = false;
};

// A folder of the cache below base; raises when a level is not a single path component.
fs::path cacheFolder(const fs::path& base, std::initializer_list<Level> levels) {
  fs::path folder = base;
  for (const Level& l : levels) {
    if (l.optional && l.text.empty()) continue;
    act::Assert(OneComponent(l.text), "firmware cache: " + logText(l.text) + " is not a single path component");
    folder /= std::string(l.text);
  }
  return folder;
}

}  // namespace

MasterKeys::MasterKeys(const State& s, std::string serial) : s_(s), serial_(std::move(serial)) {}

void MasterKeys::Prefetch(const std::vector<std::string>& partTypes) {
  std::vector<std::string> types, urls;
  for (const auto& t : partTypes) {
    if (known_.count(t) || std::find(types.begin(), types.end(), t) != types.end()) continue;
    types.push_back(t);
    urls.push_back(masterKeyUrl(s_, t, serial_));
  }
  if (types.empty()) return;
  std::vector<HeadAnswer> answers;
  if (auto err = act::Catch([&] { answers = RepoHeads(urls, vela::SmallCallLimit()); })) {
    for (const auto& t : types) known_.emplace(t, *err);
    return;
  }
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (answers[i].failure) {
      known_.emplace(types[i], *answers[i].failure);
    } else {
      known_.emplace(types[i], answers[i].header.Get("X-MasterKey"));
    }
  }
}

std::string MasterKeys::Get(const std::string& partType) {
  Prefetch({partType});
  const auto& answer = known_.at(partType);
  if (auto* err = std::get_if<act::Error>(&answer)) throw *err;
  return std::get<std::string>(answer);
}

namespace {
zep::metrics::Counter gCacheHits("firmware_cache_hits_total", "Firmware images served from the cache.");
zep::metrics::Counter gCacheMisses("firmware_cache_misses_total", "Firmware images fetched from the repository.");
zep::metrics::Counter gRepoFailures("firmware_repo_failures_total",
                                    "Fetches from the firmware repository that failed.");
zep::metrics::Counter gCacheWaits("firmware_cache_waits_total",
                                  "Checks that waited for the download of an image another check ran.");
zep::metrics::Counter gStalledWaits("firmware_cache_stalled_waits_total",
                                    "Waiting checks that gave up on a download receiving nothing.");
}  // namespace

std::string logText(std::string_view text) {
  constexpr std::size_t kShown = 200;
  std::string out = nlohmann::json(std::string(text.substr(0, kShown)))
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return text.size() > kShown ? out + "..." : out;
}

bool OneComponent(std::string_view text) {
  return base::IsPathComponent(text, {.refuseControls = true, .maxLen = 255});
}

void RequireComponent(const char* name, const std::string& value) {
  if (!value.empty() && !OneComponent(value)) throw NewReply(400, std::string(name) + "的值'%s'不合法", {value});
}

std::uint64_t cacheWaits() {
  return gCacheWaits.Value();
}

void setStalledWaitLimit(std::chrono::milliseconds limit) {
  gStallLimit.store(limit.count());
}

void setHardLinks(bool available) {
  gHardLinks.store(available);
}

namespace {

// The claim of a cache folder's download among the processes sharing the folder: its marker file, made with
// O_EXCL, touched as bytes arrive and removed on every way out.
struct Marker {
  fs::path path;
  Clock::time_point touched{};
  ~Marker() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  void Touch() {
    const Clock::time_point now = Clock::now();
    if (path.empty() || now - touched < kMarkerTouch) return;
    touched = now;
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
  }
};

std::optional<struct timespec> markerTime(const fs::path& marker) {
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) {
    act::Assert(errno == ENOENT, "stat " + marker.string() + ": " + std::strerror(errno));
    return std::nullopt;
  }
  return st.st_mtim;
}

// The process tag a marker holds; empty when it cannot be read.
std::string markerHolder(const fs::path& marker) {
  char buf[256];
  base::UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Claims the folder's download for this process (marker set, nothing returned), or waits for the process that
// holds the claim and returns the file it placed. A claim whose marker names a process of this host that has
// ended, or is older than the stall limit when first seen, was left by a process that died: it is taken over
// (should two take it over at once, both download, and publishing keeps the first file). Raises when the other
// download ends without a file, or receives nothing (its marker untouched) for the stall limit, as a check
// waiting in this process would, and when the claim cannot be settled in a few tries.
std::optional<fs::path> claimOrAwait(const fs::path& folder, Marker& marker) {
  const fs::path path = folder / kFetchMarker;
  const std::chrono::milliseconds limit(gStallLimit.load());
  bool waiting = false;
  struct timespec seen {};
  Clock::time_point seenAt;
  for (int attempt = 0;; ++attempt) {
    act::Assert(attempt < 16, "cannot claim the download of " + folder.string() + ": its marker stays");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // Names this process, so that should it die on this host, the next claim need not wait the limit out.
      const std::string& tag = base::ProcessTag();
      const ssize_t written = ::write(fd, tag.data(), tag.size());
      (void)written;  // a marker without its name is waited out like one from another host
      ::close(fd);
      marker.path = path;
      marker.touched = Clock::now();
      // Placed by another process between the look into the folder and the claim.
      if (auto file = cachedFile(folder)) return file;
      return std::nullopt;
    }
    act::Assert(errno == EEXIST, "open " + path.string() + ": " + std::strerror(errno));
    auto mtime = markerTime(path);
    if (!waiting) {
      if (!mtime) continue;  // gone meanwhile: claim again
      if (base::ProcessGone(markerHolder(path))) {
        ::unlink(path.c_str());
        continue;
      }
      const auto age = std::chrono::system_clock::now() - (std::chrono::system_clock::from_time_t(mtime->tv_sec) +
                                                           std::chrono::nanoseconds(mtime->tv_nsec));
      if (age > limit) {
        ::unlink(path.c_str());
        continue;
      }
      waiting = true;
      gCacheWaits.Add();
      seen = *mtime;
      seenAt = Clock::now();
    }
    for (;;) {
      if (auto file = cachedFile(folder)) return file;
      mtime = markerTime(path);
      if (!mtime) {
        if (auto file = cachedFile(folder)) return file;
        throw act::Error("the download of " + folder.string() + " that another process ran ended without a file");
      }
      if (mtime->tv_sec != seen.tv_sec || mtime->tv_nsec != seen.tv_nsec) {
        seen = *mtime;
        seenAt = Clock::now();
      } else if (Clock::now() - seenAt >= limit) {
        gStalledWaits.Add();
        throw act::Error("the download of " + folder.string() + " that another process runs has received nothing for " +
                         std::to_string(limit.count()) + " ms");
      }
      std::this_thread::sleep_for(kMarkerPoll);
    }
  }
}

}  // namespace

Desc downloadFw(const State& s, const std::string& partType, const std::string& model, const std::string& fmodel,
                const std::string& ver, const std::string& imageType, const std::string& serial, MasterKeys* keys) {
  Desc desc;
  bool fetching = false;
  auto failed = act::Catch([&] {
    const std::string key =
        keys ? keys->Get(partType) : masterKeyOf(RepoHeads({masterKeyUrl(s, partType, serial)}, vela::SmallCallLimit())[0]);
    const std::string mk = key.empty() ? std::string() : "MK_" + key;
    const fs::path folder =
        cacheFolder(s.opts.FwDir, {{partType}, {ver}, {model}, {fmodel, true}, {mk, true}, {imageType}});
    const std::string folderKey = folder.string();
    const std::string type = imageTypeOf(partType, imageType);
    if (auto known = knownFile(folderKey)) {
      desc = {{"ver", ver}, {"md5", known->md5}, {"addr", known->addr}, {"type", type}};
      return;
    }

    // Join the folder's download when one runs, else become it.
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard lock(gFlightsMu);
      auto& slot = gFlights[folderKey];
      if (!slot) {
        slot = std::make_shared<Flight>();
        leader = true;
      }
      flight = slot;
    }
    if (!leader) {
      gCacheWaits.Add();
      const std::chrono::milliseconds limit(gStallLimit.load());
      std::unique_lock lock(flight->mu);
      while (!flight->done) {
        const Clock::time_point giveUp = Clock::time_point(Clock::duration(flight->progressAt.load())) + limit;
        if (Clock::now() >= giveUp) {
          gStalledWaits.Add();
          throw act::Error("the download of " + folderKey + " that this check waited for has received nothing for " +
                           std::to_string(limit.count()) + " ms");
        }
        flight->cv.wait_until(lock, giveUp);
      }
      if (flight->failure) throw act::Error("the download this check waited for failed: " + flight->failure->message());
      desc = {{"ver", ver}, {"md5", flight->file.md5}, {"addr", flight->file.addr}, {"type", type}};
      return;
    }
    // The outcome goes to the waiters on every way out, and the flight leaves the table, so that the next check
    // after a failure tries again (a success is remembered before that, so the next check finds the file).
    std::optional<act::Error> outcome;
    Known landed;
    struct Land {
      const std::string& key;
      Flight& f;
      std::optional<act::Error>& outcome;
      Known& landed;
      ~Land() {
        {
          std::lock_guard lock(gFlightsMu);
          gFlights.erase(key);
        }
        std::lock_guard lock(f.mu);
        f.failure = std::move(outcome);
        f.file = std::move(landed);
        f.done = true;
        f.cv.notify_all();
      }
    } land{folderKey, *flight, outcome, landed};
    try {
      fs::create_directories(folder);
      // The cached file, or one another process placed meanwhile: its MD5 is read once and remembered.
      auto serveCached = [&](const fs::path& file) {
        struct stat st {};
        const std::string md5 = fileMd5(file, st);
        const std::string addr = addrOf(s, file);
        remember(folderKey, file, addr, md5, st);
        landed = Known{file, addr, md5, st};
        desc = {{"ver", ver}, {"md5", md5}, {"addr", addr}, {"type", type}};
      };
      if (auto file = cachedFile(folder)) {
        serveCached(*file);
        return;
      }
      Marker marker;
      if (auto file = claimOrAwait(folder, marker)) {
        serveCached(*file);
        return;
      }

      fetching = true;
      gCacheMisses.Add();
      TempFile temp{folder / (kTempPrefix + zep::RandomHex(8))};
      base::UniqueFd out(::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      act::Assert(out.get() >= 0, "open " + temp.path.string() + ": " + std::strerror(errno));
      Md5 md5;
      std::uint64_t received = 0;
      const std::string address = s.opts.Licmgr + kRepoFiles;
      const vela::Params query{{"ftype", {partType}},
                               {"vtype", {imageType}},
                               {"serial", {serial}},
                               {"ver", {ArtModel{model, fmodel, ver}.String()}}};
      const RepoAnswer answer = httpFileDownload(address, query, [&](std::string_view data) {
        flight->progressAt.store(Clock::now().time_since_epoch().count());
        marker.Touch();
        md5.Update(data);
        received += data.size();
        while (!data.empty()) {
          const ssize_t n = ::write(out.get(), data.data(), data.size());
          if (n < 0 && errno == EINTR) continue;
          act::Assert(n > 0, "write " + temp.path.string() + ": " + std::strerror(errno));
          data.remove_prefix(static_cast<std::size_t>(n));
        }
      });
      confirmLength(answer.header, received, "GET " + address + "?" + vela::EncodeForm(query));
      const int closed = out.close();
      act::Assert(closed == 0, std::string("close: ") + std::strerror(errno));
      const fs::path file = folder / fileNameOf(answer.header.Get("X-FileName"));
      // Never replaces: should another process have placed the file meanwhile, its file stays.
      if (!publish(temp, file)) {
        serveCached(file);
        return;
      }
      const std::string hex = md5.Hex();
      const std::string addr = addrOf(s, file);
      struct stat st {};
      act::Assert(::stat(file.c_str(), &st) == 0, "stat " + file.string() + ": " + std::strerror(errno));
      remember(folderKey, file, addr, hex, st);
      landed = Known{file, addr, hex, st};
      desc = {{"ver", ver}, {"md5", hex}, {"addr", addr + "?" + model}, {"type", type}};
    } catch (...) {
      outcome = act::ToError(std::current_exception());
      throw;
    }
  });
  if (failed) {
    desc.clear();
    if (fetching) gRepoFailures.Add();
  } else if (!fetching) {
    gCacheHits.Add();
  }
  return desc;
}

std::string ClientAddr(const zep::Request& r) {
  std::string host = r.remoteAddr;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) return host;
  return "";
}

namespace {

// The common part of the console download: checks the request and finds the repository file. Returns the
// repository call to make, or the reply that ends the request.
std::variant<RepoCall, zep::Result> prepare(const State& s, zep::Args& args, zep::Request& r) {
  try {
    const std::string type = Trimmed(args, "type");
    const std::string tag = Trimmed(args, "tag");
    const std::string ver = vela::ParseVersion(Trimmed(args, "ver")).String();
    std::string model = Trimmed(args, "model");
    const std::string fmodel = Trimmed(args, "fmodel");
    const std::string sn = Trimmed(args, "sn");
    std::string serial;
    if (!sn.empty()) {
      vela::SN parsed;
      const std::string board = s.BoardSerial(r, sn);
      if (auto err = parsed.ParseX(board)) throw act::Error(*err);
      if (!model.empty() && model != parsed.Model()) {
        return zep::Result(zep::Reply::New(400).WithHelp("此固件不支持当前设备"));
      }
      model = parsed.Model();
      serial = parsed.String();
    }
    std::string sql = "SELECT part_ver FROM " + s.Table("rel_fw") + " WHERE full_ver=? AND part_type=? AND model=?";
    std::vector<sqo::Value> values{ver, type, model};
    if (!fmodel.empty()) {
      sql += " AND fmodel=?";
      values.emplace_back(fmodel);
    }
    std::string part;
    sqo::Scan(sqo::QueryArgs(s.Db(), sql, values), part);
    if (part.empty()) return zep::Result(zep::Reply::New(400).WithHelp("此版本不支持当前设备"));

    RepoCall call;
    call.url = s.opts.Licmgr + kRepoFiles;
    call.query = {{"ftype", {type}}, {"vtype", {tag}}, {"ver", {ArtModel{model, fmodel, part}.String()}}};
    if (!serial.empty()) call.query["serial"] = {serial};
    call.limit = kConsoleLimit;
    return call;
  } catch (const zep::Reply& rep) {
    act::Report(act::Error(rep.Error()));
    return zep::Result(rep);
  } catch (...) {
    act::Error err = act::ToError(std::current_exception());
    act::Report(err);
    return zep::Result(zep::Reply::New(500).WithHelp(err.message()));
  }
}

zep::Result failed(const RepoAnswer& a) {
  return zep::Reply::NewRaw(a.status).WithHelp(std::string(base::TrimSpace(a.body)));
}

zep::Result getFile(const State& s, zep::Args& args, zep::ResponseWriter& w, zep::Request& r) {
  auto prepared = prepare(s, args, r);
  if (auto* res = std::get_if<zep::Result>(&prepared)) return std::move(*res);
  RepoCall call = std::get<RepoCall>(std::move(prepared));
  call.onStart = [&w](const RepoAnswer& a) {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Disposition", a.header.Get("Content-Disposition"));
    w.WriteHeader(200);
  };
  call.sink = [&w](std::string_view data) { w.Write(data); };
  RepoAnswer a;
  try {
    a = RepoRequest(call);
  } catch (...) {
    act::Error err = act::ToError(std::current_exception());
    if (w.Status() != 0) throw;  // the answer has begun: nothing else can be said
    act::Report(err);
    return zep::Reply::New(500).WithHelp(err.message());
  }
  if (a.status != 200) return failed(a);
  return zep::Done{};
}

zep::Result headFile(const State& s, zep::Args& args, zep::ResponseWriter& w, zep::Request& r) {
  auto prepared = prepare(s, args, r);
  if (auto* res = std::get_if<zep::Result>(&prepared)) return std::move(*res);
  RepoCall call = std::get<RepoCall>(std::move(prepared));
  Md5 md5;
  std::uint64_t size = 0;
  call.sink = [&](std::string_view data) {
    md5.Update(data);
    size += data.size();
  };
  RepoAnswer a;
  try {
    a = RepoRequest(call);
  } catch (...) {
    act::Error err = act::ToError(std::current_exception());
    act::Report(err);
    return zep::Reply::New(500).WithHelp(err.message());
  }
  if (a.status != 200) return failed(a);
  w.Header().Set("Content-Length", std::to_string(size));
  w.Header().Set("X-Content-MD5", md5.Hex());
  w.WriteHeader(200);
  return zep::Done{};
}

}  // namespace

std::shared_ptr<zep::API> downloadAPI(const std::shared_ptr<const State>& s, const std::string& path) {
  auto params = [](zep::Handler h) {
    return h.WithParams(zep::NewParam<std::string>("type").IsRequired().WithHelp("固件类型:ap、mcu等"),
                        zep::NewParam<std::string>("tag").IsRequired().WithHelp("固件用途标签"),
                        zep::NewParam<std::string>("ver").IsRequired().WithHelp("版本号"),
                        zep::NewParam<std::string>("model").WithHelp("产品型号"),
                        zep::NewParam<std::string>("fmodel").WithHelp("固件型号"),
                        zep::NewParam<std::string>("sn").WithHelp("设备序列号"));
  };
  auto api = zep::API::New(path);
  api->Handle(params(zep::Handler("GET")).WithHelp("下载固件").WithActions({Bind(s, getFile)}));
  api->Handle(params(zep::Handler("HEAD")).WithHelp("获取固件文件大小和MD5").WithActions({Bind(s, headFile)}));
  return api;
}

}  // namespace fwmgr::internal
