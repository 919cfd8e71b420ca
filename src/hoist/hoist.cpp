#include "hoist/hoist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "act/act.h"
#include "base/fd.h"
#include "base/hex.h"
#include "base/path.h"
#include "base/text.h"
#include "hoist/internal/form.h"
#include "zep/args.h"
#include "zep/metrics.h"

namespace hoist {

namespace fs = std::filesystem;
using internal::Values;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::int64_t kBodySlack = 2048;     // multipart framing around a full chunk
constexpr std::size_t kMaxMemory = 8192;      // multipart text kept in memory, as with file parts
constexpr std::size_t kIOSlice = 1u << 20;    // bytes per write and digest step
constexpr int kPollTimes = 600;
constexpr auto kPollEvery = std::chrono::milliseconds(100);
constexpr std::int64_t kRateIdle = 600;       // seconds before an idle rate entry goes
constexpr auto kRateSweep = std::chrono::seconds(60);

// Queue sweeping and chunk work exclude each other: a work folder is never removed under a request.
std::shared_mutex gQueueMu;

zep::metrics::Counter gUploadBytes("upload_bytes_total", "Bytes of upload chunks received and kept.");
zep::metrics::Counter gMerges("upload_merges_total", "Uploads joined into their finished file.");
zep::metrics::Counter gMergeFailures("upload_merge_failures_total", "Merges that failed or were abandoned.");

struct Result {
  int code = 0;
  std::string text;
  std::string cause;  // for the log only: may name server paths
};

// ---- MD5

using base::Md5;

std::string md5Text(std::string_view s) {
  Md5 m;
  m.Update(s.data(), s.size());
  return m.Hex();
}

// ---- files

using Fd = base::UniqueFd;

// Closes and reports the close's own failure (a write-back error shows up here).
void closeChecked(Fd& fd, const std::string& what) {
  if (fd.close() != 0) throw act::Error("close " + what + ": " + std::strerror(errno));
}

[[noreturn]] void raiseErrno(const std::string& op, const std::string& path) {
  throw act::Error(op + " " + path + ": " + std::strerror(errno));
}

void writeAll(int fd, const char* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      raiseErrno("write", path);
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// Appends the whole of src to dst; the kernel copies when it can.
std::int64_t appendFile(int dst, const std::string& src) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) raiseErrno("open", src);
  std::int64_t total = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, dst, nullptr, 64u << 20, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    if (n < 0) raiseErrno("copy", src);
    if (n == 0) return total;
    total += n;
  }
  // Fallback: plain reads and writes from where the kernel copy stopped.
  std::vector<char> buf(kIOSlice);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raiseErrno("read", src);
    if (n == 0) return total;
    writeAll(dst, buf.data(), static_cast<std::size_t>(n), "merged file");
    total += n;
  }
}

std::string md5File(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) raiseErrno("open", path);
  Md5 m;
  std::vector<char> buf(kIOSlice);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raiseErrno("read", path);
    if (n == 0) return m.Hex();
    m.Update(buf.data(), static_cast<std::size_t>(n));
  }
}

bool fileExists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool isFolder(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  raiseErrno("stat", p.string());
}

void makeFolders(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw act::Error("mkdir " + p.string() + ": " + ec.message());
}

// The chunks of one file present in the work folder, found with one listing of the folder rather than one
// test per chunk number, so a huge `cnt` costs nothing.
struct ChunkScan {
  std::int64_t firstMissing = 0;  // 0: none missing
  std::int64_t present = 0;
  std::int64_t bytes = 0;
};

ChunkScan scanChunks(const fs::path& w, const std::string& name, std::int64_t cnt) {
  ChunkScan s;
  const std::string prefix = name + ".chunk_";
  const std::string suffix = "_of_" + std::to_string(cnt);
  std::set<std::int64_t> have;
  // Sizes are read relative to the open folder: a stat by full path walked every component of the queue path
  // for each chunk present, once per chunk received.
  DIR* dir = ::opendir(w.c_str());
  if (!dir) {
    if (errno == ENOENT) return s;
    raiseErrno("read", w.string());
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) raiseErrno("read", w.string());
      break;
    }
    const std::string_view f(e->d_name);
    if (f.size() <= prefix.size() + suffix.size() || !f.starts_with(prefix) || !f.ends_with(suffix)) continue;
    std::string_view num = f.substr(prefix.size(), f.size() - prefix.size() - suffix.size());
    if (num.empty() || num.front() == '0' || num.find_first_not_of("0123456789") != std::string_view::npos ||
        num.size() > 18) {
      continue;
    }
    std::int64_t i = std::stoll(std::string(num));
    if (i < 1 || i > cnt) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    have.insert(i);
    s.bytes += st.st_size;
  }
  s.present = static_cast<std::int64_t>(have.size());
  std::int64_t expect = 1;
  for (std::int64_t i : have) {
    if (i != expect) break;
    ++expect;
  }
  s.firstMissing = expect > cnt ? 0 : expect;
  return s;
}

// Removes the chunks of the file (finished and half-written) and the work folder when that leaves it empty.
void removeChunks(const fs::path& w, const std::string& name, std::int64_t cnt) {
  const std::string prefix = name + ".chunk_";
  const std::string suffix = "_of_" + std::to_string(cnt);
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(w, ec), end; !ec && it != end; it.increment(ec)) {
    std::string f = it->path().filename().string();
    if (f.ends_with(".tmp")) f.resize(f.size() - 4);
    if (f.starts_with(prefix) && f.ends_with(suffix)) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) ::unlink(p.c_str());
  ::rmdir(w.c_str());  // fails, as it should, while other uploads of the uploader are pending
}

// ---- the merge task

struct MergeJob {
  fs::path store, work;
  std::string name;
  std::int64_t limit = 0;
  bool verify = false;
  std::int64_t cnt = 1;
  std::promise<Result> done;
};

// The name of one upload's merge across processes: its work folder (the uploader's), file name and chunk count.
std::string mergeKey(const MergeJob& j) {
  return "merge:" + KeyFolder(j.work.filename().string() + "/" + j.name + "/" + std::to_string(j.cnt));
}

// stop: set when the handler's merges stop; the running merge ends before its next chunk. guard: when set, the
// merge runs only in the process that holds the upload's guard.
Result merge(const MergeJob& j, const std::atomic<bool>& stop, const MergeGuardFunc& guardOf) {
  std::unique_ptr<MergeGuard> guard;
  if (guardOf) {
    guard = guardOf(mergeKey(j));
    // Another process merges this upload: the request waits for the file it produces.
    if (!guard) return {200, "0"};
  }
  std::shared_lock lock(gQueueMu);
  // Another request delivered the last chunk at the same time and its merge came first.
  if (!isFolder(j.work) || !fileExists(j.work / ChunkName(j.name, 1, j.cnt))) return {200, "0"};
  makeFolders(j.store);
  const fs::path part = j.store / ("." + j.name);
  Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) raiseErrno("open", part.string());
  std::int64_t size = 0;
  try {
    for (std::int64_t i = 1; i <= j.cnt; ++i) {
      if (stop.load()) throw act::Error("merge abandoned: the service is stopping");
      if (guard && !guard->Hold()) throw act::Error("merge abandoned: its guard went to another process");
      const std::int64_t from = size;
      size += appendFile(out.get(), (j.work / ChunkName(j.name, i, j.cnt)).string());
      if (size > j.limit) break;  // refused below; no point copying the rest
      // The disk starts on what is copied while the rest is being copied, so the fsync below finds little
      // left to write; only a hint, so a failure is no error.
      ::sync_file_range(out.get(), from, size - from, SYNC_FILE_RANGE_WRITE);
    }
    // The finished name only ever names a complete file, also after a power cut.
    if (size > 0 && size <= j.limit && ::fsync(out.get()) != 0) raiseErrno("fsync", part.string());
    closeChecked(out, part.string());
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
  if (size == 0) {
    ::unlink(part.c_str());
    return {400, "empty upload"};
  }
  if (size > j.limit) {
    ::unlink(part.c_str());
    return {413, "file too large"};
  }
  const fs::path final = j.store / (j.verify ? ChunkName(j.name, 1, 1) : j.name);
  if (::rename(part.c_str(), final.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    errno = err;
    raiseErrno("rename", final.string());
  }
  gMerges.Add();
  removeChunks(j.work, j.name, j.cnt);
  return {200, "0"};
}

// One merge at a time for the handler that owns it, in arrival order; each requester waits for its answer.
class Merger {
 public:
  Merger() : thread_([this] { loop(); }) {}
  ~Merger() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Merger(const Merger&) = delete;
  Merger& operator=(const Merger&) = delete;

  // Set before the first merge is asked for.
  void Guard(MergeGuardFunc guard) { guard_ = std::move(guard); }

  Result Run(MergeJob& job) {
    auto answer = job.done.get_future();
    {
      std::lock_guard lock(mu_);
      if (stop_.load()) return {503, "the service is stopping"};
      queue_.push_back(&job);
    }
    cv_.notify_one();
    return answer.get();
  }

  // Stops taking merges and waits until none is queued or running; false when that did not happen in time.
  bool Stop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    stop_ = true;
    return idle_.wait_for(lock, wait, [this] { return !busy_ && queue_.empty(); });
  }

 private:
  void loop() {
    for (;;) {
      MergeJob* job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return;  // quitting with nothing left
        job = queue_.front();
        queue_.pop_front();
        busy_ = true;
      }
      Result r;
      try {
        r = merge(*job, stop_, guard_);
      } catch (const std::exception& e) {
        r = {500, "merge failed", e.what()};
        gMergeFailures.Add();
      } catch (...) {
        r = {500, "merge failed", "unknown fault"};
        gMergeFailures.Add();
      }
      job->done.set_value(std::move(r));
      std::lock_guard lock(mu_);
      busy_ = false;
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  bool busy_ = false;
  bool quit_ = false;
  std::atomic<bool> stop_{false};
  std::deque<MergeJob*> queue_;
  MergeGuardFunc guard_;
  std::thread thread_;  // last: starts once the members it uses exist
};

// ---- request arguments

constexpr std::size_t kMaxForm = 10u << 20;  // an url-encoded body, kept whole to be parsed

struct UploadArgs {
  std::string token;
  std::string name;
  std::int64_t cnt = 1;
  std::int64_t idx = 1;
  std::int64_t size = 0;
  std::string md5;
  bool hasFile = false;
};

// A request the readers cannot make sense of: answered 500 with the reader's own text, which names nothing of
// the server. Every other failure is answered without its text, which may name server paths.
struct Malformed {
  std::string text;
};

Reply refuse(int code, std::string mesg) {
  Reply r;
  r.Code = code;
  r.Mesg = std::move(mesg);
  return r;
}

void overlay(Values& into, const Values& from) {
  for (const auto& [k, v] : from) into[k] = v;
}

const std::string* first(const Values& v, const std::string& key) {
  auto it = v.find(key);
  return it == v.end() || it->second.empty() ? nullptr : &it->second.front();
}

std::int64_t intArg(const Values& v, const char* key, std::int64_t def) {
  const std::string* s = first(v, key);
  if (!s) return def;
  std::string err;
  auto n = zep::ParseInt(*s, 10, 64, &err);
  if (!n) {
    if (err.starts_with("strconv.ParseInt")) err.replace(0, 16, "strconv.Atoi");
    Reply r = refuse(400, "not a valid integer");
    r.Data = OJson{{"key", key}, {"val", *s}, {"err", err}};
    throw r;
  }
  return *n;
}

bool postsBody(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

std::string hostOf(const std::string& remote) {
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    return close == std::string::npos ? remote : remote.substr(1, close - 1);
  }
  auto colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

// The numbers, the digest and the name, once every source of arguments is known.
void readArgs(const Values& v, const Config& cfg, UploadArgs& a) {
  a.cnt = intArg(v, "cnt", 1);
  a.idx = intArg(v, "idx", 1);
  a.size = intArg(v, "size", 0);
  if (a.cnt < 1) throw refuse(400, zep::Sprintf("'cnt' must be positive, given '%d'", {a.cnt}));
  if (a.idx < 1) throw refuse(400, zep::Sprintf("'idx' must be positive, given '%d'", {a.idx}));
  // A chunk beyond the count would never be merged nor cleared.
  if (a.idx > a.cnt) throw refuse(400, zep::Sprintf("'idx' must not exceed 'cnt', given '%d'", {a.idx}));
  if (a.size < 0) throw refuse(400, zep::Sprintf("'size' must not be negative, given '%d'", {a.size}));
  if (const std::string* m = first(v, "md5")) a.md5 = base::ToLower(*m);
  if (cfg.Check && a.md5.empty()) throw refuse(400, "missing 'md5'");
  if (!PlainName(a.name)) throw refuse(400, zep::Sprintf("'name' must be a plain file name, given %q", {a.name}));
  // The longest file name made from it is the chunk's; the file system takes NAME_MAX bytes.
  const std::size_t longest = ChunkName(a.name, a.idx, a.cnt).size();
  if (longest > NAME_MAX) {
    const std::size_t most = NAME_MAX - (longest - a.name.size());
    throw refuse(400, zep::Sprintf("'name' is too long: %d bytes, at most %d can be stored as chunk %d of %d",
                                   {a.name.size(), most, a.idx, a.cnt}));
  }
}

// ---- rate control

class RateCtl {
 public:
  explicit RateCtl(int conns) : conns_(conns) {}
  bool Take(const std::string& token) {
    std::lock_guard lock(mu_);
    auto& e = table_[token];
    const int c = e.count;
    if (c < conns_) e.count = c + 1;
    e.last = now();
    return c < conns_;
  }
  void Give(const std::string& token) {
    std::lock_guard lock(mu_);
    auto it = table_.find(token);
    if (it == table_.end()) return;
    if (it->second.count >= 2) {
      --it->second.count;
    } else {
      table_.erase(it);
    }
  }
  void Sweep() {
    std::lock_guard lock(mu_);
    const std::int64_t t = now();
    std::erase_if(table_, [t](const auto& kv) { return t - kv.second.last > kRateIdle; });
  }

 private:
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  struct Entry {
    int count = 0;
    std::int64_t last = 0;
  };
  const int conns_;
  std::mutex mu_;
  std::map<std::string, Entry> table_;
};

// Chunk content on its way to disk waits in this folder of the queue (on the same file system as the work
// folders, so it is renamed into place), out of the work folders, which then hold finished chunks only.
constexpr const char* kIncoming = ".incoming";
// A file there untouched this long belongs to no request still running (each read of a body has a limit
// far shorter): a process that was killed left it.
constexpr auto kIncomingKeep = std::chrono::hours(1);

// The content of one chunk on its way to disk: a temporary file named uniquely per request, so that copies
// of one chunk sent at once never write into one another; the digest is computed as it is written when it is
// asked for in time. Removed unless kept.
class ChunkFile {
 public:
  ChunkFile(const fs::path& work, bool digest) {
    std::shared_lock lock(gQueueMu);
    makeFolders(work);
    unsigned char rnd[8];
    act::Assert(RAND_bytes(rnd, sizeof rnd) == 1, "random bytes failed");
    const std::string name = ".up_" + base::HexLower(rnd, sizeof rnd);
    path_ = work / (name + ".tmp");
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd_.get() < 0) {
      const int err = errno;
      path_.clear();
      errno = err;
      raiseErrno("open", (work / (name + ".tmp")).string());
    }
    if (digest) md5_.emplace();
  }
  ~ChunkFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;

  void Add(std::string_view data) {
    writeAll(fd_.get(), data.data(), data.size(), path_.string());
    if (md5_) md5_->Update(data.data(), data.size());
    written_ += static_cast<std::int64_t>(data.size());
  }
  std::int64_t Written() const { return written_; }
  // The content's digest: computed on the way when it was asked for, else read back.
  std::string Digest() { return md5_ ? md5_->Hex() : md5File(path_.string()); }
  void Close() { closeChecked(fd_, path_.string()); }
  // Renames it to `to`; from then on it is no longer this object's.
  void Keep(const fs::path& to) {
    if (::rename(path_.c_str(), to.c_str()) != 0) raiseErrno("rename", to.string());
    path_.clear();
  }

 private:
  fs::path path_;
  Fd fd_;
  std::optional<Md5> md5_;
  std::int64_t written_ = 0;
};

// Removes the files of the incoming folder last written before `before`.
void sweepIncoming(const fs::path& dir, std::chrono::system_clock::time_point before) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) < before) ::unlink(it->path().c_str());
  }
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace

std::string ChunkName(const std::string& name, std::int64_t idx, std::int64_t cnt) {
  return name + ".chunk_" + std::to_string(idx) + "_of_" + std::to_string(cnt);
}

bool PlainName(const std::string& name) {
  return base::IsPathComponent(name);
}

std::string Reply::Error() const { return zep::Sprintf("HTTP/%d %s", {Code, Mesg}); }

std::string Reply::Encode() const {
  OJson j = OJson::object();
  if (!Data.is_null()) j["data"] = Data;
  j["mesg"] = Mesg;
  j["code"] = Code;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// ---- the handler

struct Handler::Impl {
  explicit Impl(const Config& c) : cfg(c) {}
  const Config& cfg;
  LogFunc log;
  BeforeUploadFunc before;
  std::unique_ptr<RateCtl> rate;
  Merger merger;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::thread> sweepers;

  // Runs fn every period until the handler goes.
  void every(std::chrono::seconds period, std::function<void()> fn) {
    sweepers.emplace_back([this, period, fn = std::move(fn)] {
      std::unique_lock lock(mu);
      while (!cv.wait_for(lock, period, [this] { return stopping; })) {
        lock.unlock();
        try {
          fn();
        } catch (...) {
        }
        lock.lock();
      }
    });
  }

  void logf(const std::string& format, const std::vector<zep::Arg>& args) const {
    if (log) log(format, args);
  }

  struct Upload;
};

Handler::Handler(Config cfg) : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>(cfg_)) {}

Handler::~Handler() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (auto& t : impl_->sweepers) t.join();
}

std::shared_ptr<Handler> Handler::New(const Config* cfg) {
  Config c;
  if (cfg) {
    c = *cfg;
  } else {
    c.CORS = true;
    c.Limit = 1 << 20;
  }
  // A record without folders gets the temporary ones rather than the working directory.
  if (c.Queue.empty()) c.Queue = (fs::path(tempDir()) / "hoist" / "queue").string();
  if (c.Store.empty()) c.Store = (fs::path(tempDir()) / "hoist").string();
  makeFolders(c.Queue);
  makeFolders(c.Store);
  sweepIncoming(fs::path(c.Queue) / kIncoming, std::chrono::system_clock::now() - kIncomingKeep);
  std::shared_ptr<Handler> h(new Handler(std::move(c)));
  if (h->cfg_.Conns > 0) {
    h->impl_->rate = std::make_unique<RateCtl>(h->cfg_.Conns);
    RateCtl* rate = h->impl_->rate.get();
    h->impl_->every(kRateSweep, [rate] { rate->Sweep(); });
  }
  h->impl_->every(kIncomingKeep, [dir = fs::path(h->cfg_.Queue) / kIncoming] {
    sweepIncoming(dir, std::chrono::system_clock::now() - kIncomingKeep);
  });
  if (h->cfg_.QueueKeep > 0) {
    Handler* self = h.get();
    auto period = std::min<std::chrono::seconds>(std::chrono::hours(1), std::chrono::hours(h->cfg_.QueueKeep));
    h->impl_->every(period, [self] { self->SweepQueue(std::chrono::system_clock::now()); });
  }
  return h;
}

Handler& Handler::WithLogger(LogFunc log) {
  impl_->log = std::move(log);
  return *this;
}

Handler& Handler::OnBeforeUpload(BeforeUploadFunc hook) {
  impl_->before = std::move(hook);
  return *this;
}

Handler& Handler::WithMergeGuard(MergeGuardFunc guard) {
  impl_->merger.Guard(std::move(guard));
  return *this;
}

zep::HandlerFunc Handler::AsHandler() {
  return [this](zep::ResponseWriter& w, zep::Request& r) { ServeHTTP(w, r); };
}

int Handler::SweepQueue(std::chrono::system_clock::time_point now) {
  if (cfg_.QueueKeep <= 0) return 0;
  const auto keep = std::chrono::hours(cfg_.QueueKeep);
  std::unique_lock lock(gQueueMu);
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(cfg_.Queue, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2) || it->path().filename().string().starts_with('.')) continue;
    // The folder's own time moves when chunks come and go; a chunk being rewritten moves its own time.
    auto newest = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    for (fs::directory_iterator f(it->path(), e2), fend; !e2 && f != fend; f.increment(e2)) {
      std::error_code e3;
      auto t = fs::last_write_time(f->path(), e3);
      if (!e3 && t > newest) newest = t;
    }
    auto age = now - std::chrono::file_clock::to_sys(newest);
    if (age < keep) continue;
    fs::remove_all(it->path(), e2);
    if (!e2) {
      ++removed;
      impl_->logf("hoist: removed abandoned uploads in %s", {it->path().filename().string()});
    }
  }
  return removed;
}

std::string KeyFolder(const std::string& key) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  act::Assert(EVP_Digest(key.data(), key.size(), d, &n, EVP_sha256(), nullptr) == 1, "sha256 failed");
  return base::HexLower(d, n < 16 ? n : 16);
}

namespace {

struct Dirs {
  fs::path work, store;
};

// Waits for the merged file (which a concurrent request may be producing).
Result awaitFile(const Config& cfg, const UploadArgs& a, const Dirs& d) {
  const fs::path target = d.store / (cfg.Verify ? ChunkName(a.name, 1, 1) : a.name);
  for (int i = 0; i < kPollTimes; ++i) {
    if (fileExists(target) || (cfg.Verify && fileExists(d.store / a.name))) return {cfg.Verify ? 100 : 200, "0"};
    std::this_thread::sleep_for(kPollEvery);
  }
  return {504, "file processing timeout"};
}

// Only a check with cnt 1, idx 1 and a digest compares; anything else counts as a match.
std::optional<bool> wholeFileMatches(const UploadArgs& a, const fs::path& f) {
  if (a.md5.empty() || a.cnt != 1 || a.idx != 1) return std::nullopt;
  return md5File(f.string()) == a.md5;
}

Result check(const Config& cfg, Merger& merger, const UploadArgs& a, const Dirs& d) {
  ChunkScan s;
  {
    std::shared_lock lock(gQueueMu);
    s = scanChunks(d.work, a.name, a.cnt);
  }
  if (s.present > 0) {
    if (s.firstMissing != 0) return {100, std::to_string(s.firstMissing)};
    // Every chunk is there but no merge ran (the server stopped in between): merge now rather than
    // report success over chunks that were never joined.
    MergeJob job{d.store, d.work, a.name, cfg.Limit, cfg.Verify, a.cnt, {}};
    Result r = merger.Run(job);
    if (r.code != 200) return r;
    return awaitFile(cfg, a, d);
  }
  const fs::path finished = d.store / a.name;
  if (fileExists(finished)) {
    if (wholeFileMatches(a, finished) == false) return {400, "file md5 mismatch"};
    return {200, "0"};
  }
  if (!cfg.Verify) return {404, "file not found"};
  const fs::path pending = d.store / ChunkName(a.name, 1, 1);
  if (!fileExists(pending)) return {404, "file not found"};
  auto match = wholeFileMatches(a, pending);
  if (!match) return {100, "0"};
  if (!*match) {
    ::unlink(pending.c_str());
    return {400, "file md5 mismatch"};
  }
  if (::rename(pending.c_str(), finished.c_str()) != 0) raiseErrno("rename", finished.string());
  return {200, "0"};
}

Reply outcome(const Result& res) {
  Reply rep;
  rep.Code = res.code;
  switch (res.code) {
    case 100:
      rep.Mesg = "awaiting next chunk";
      rep.Data = res.text;
      break;
    case 200:
      rep.Mesg = "file uploaded successfully";
      rep.Data = "";
      break;
    case 400:
    case 404:
    case 413:
      rep.Mesg = res.text;
      break;
    case 500:
      rep.Mesg = "internal server error";
      rep.Data = res.text;
      break;
    default:
      rep.Data = res.text;
  }
  return rep;
}

void corsHeaders(zep::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Methods", "DELETE, POST, GET, OPTIONS");
  h.Set("Access-Control-Allow-Headers", "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
}

}  // namespace

// One request at the end point, as its body arrives. The uploader key is checked (and its rate-control slot
// taken) before any chunk content is read: at the start when the query carries it, else when the file part
// of a form begins, after the form's first fields.
struct Handler::Impl::Upload : zep::BodyReader {
  enum class Kind { Spec, Preflight, Multipart, Octet, Form };

  Upload(Impl& impl) : h(impl), cfg(impl.cfg), cap(cfg.Chunk > 0 ? cfg.Chunk + kBodySlack : 0) {}
  ~Upload() override {
    file.reset();
    if (slot) h.rate->Give(a.token);
  }

  bool Start(zep::Request& r) override {
    req = &r;
    for (auto& [k, v] : zep::ParseQuery(r.query)) query[k].push_back(std::move(v));
    if (query.count("spec")) {
      kind = Kind::Spec;
      return false;
    }
    if (cfg.CORS && r.method == "OPTIONS") {
      kind = Kind::Preflight;
      return false;
    }
    return guarded([&] { begin(r); });
  }

  bool Piece(std::string_view data) override {
    received += static_cast<std::int64_t>(data.size());
    return guarded([&] {
      switch (kind) {
        case Kind::Octet:
          if (cap > 0 && received > cap) return receiveFailed("read limit exceeded");
          file->Add(data);
          return;
        case Kind::Multipart: {
          if (cap > 0 && received > cap) throw refuse(413, "read limit exceeded");
          std::string err;
          if (!mp->Feed(data, err) && !err.empty()) throw Malformed{err};
          return;
        }
        case Kind::Form:
          if (!formRead) return;  // not a body this request reads
          if (static_cast<std::size_t>(received) > (cap > 0 ? std::min<std::size_t>(cap, kMaxForm) : kMaxForm)) {
            throw refuse(413, "read limit exceeded");
          }
          form.append(data);
          return;
        default:
          return;
      }
    });
  }

  void Finish(zep::ResponseWriter& w, zep::Request& r, End end) override {
    if (kind == Kind::Spec) {
      OJson spec{{"check", cfg.Check}, {"chunk", cfg.Chunk}, {"conns", cfg.Conns}, {"limit", cfg.Limit},
                 {"verify", cfg.Verify}};
      w.Header().Set("Content-Type", "application/json");
      w.Write(spec.dump() + "\n");
      return;
    }
    if (cfg.CORS) corsHeaders(w);
    if (kind == Kind::Preflight) {
      w.WriteHeader(200);
      return;
    }
    if (!reply) {
      if (end == End::TooLarge) {
        reply = refuse(413, "read limit exceeded");
      } else if (end == End::Stopped) {
        reply = refuse(500, "upload stopped");
      } else {
        guarded([&] { complete(r); });
      }
    }
    // What the request holds goes before the answer does: a client that sends its next chunk as soon as it
    // reads this one's answer must find no leftover file and its rate-control slot free.
    file.reset();
    if (std::exchange(slot, false)) h.rate->Give(a.token);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(reply->Encode());
  }

 private:
  // Runs a step; a reply it raises, or any other failure, becomes the answer. True when it decided none.
  template <typename F>
  bool guarded(F&& step) {
    try {
      step();
    } catch (const Reply& x) {
      reply = x;
    } catch (const Malformed& m) {
      reply = refuse(500, m.text);
    } catch (...) {
      act::Error e = act::ToError(std::current_exception());
      // The text and the call trace name the service's files and functions: they go to the log only.
      std::string trace;
      for (const auto& line : e.trace().Lines()) trace += "\n- " + line;
      h.logf("hoist: request failed: %s%s", {e.message(), trace});
      reply = refuse(500, "internal server error");
    }
    return !reply;
  }

  // A failure while chunk content is received: logged, answered 500 with nothing else said.
  void receiveFailed(const std::string& cause) {
    h.logf("hoist: receiving %s failed: %v", {a.name, cause});
    reply = outcome({500, ""});
  }

  void begin(zep::Request& r) {
    if (const std::string* t = first(query, "t")) a.token = *t;
    std::string err;
    auto mt = internal::ParseMediaType(r.headers.Get("Content-Type"), err);
    if (!mt) throw refuse(400, err);
    if (mt->type == "multipart/form-data") {
      kind = Kind::Multipart;
      auto b = mt->params.find("boundary");
      if (!postsBody(r.method)) throw Malformed{"request Content-Type isn't multipart/form-data"};
      if (b == mt->params.end() || b->second.empty()) throw Malformed{"no multipart boundary param in Content-Type"};
      mp.emplace(
          b->second, kMaxMemory, [this](const std::string& field, const std::string& filename) {
            return fileBegins(field, filename);
          },
          [this](std::string_view data) {
            if (ours) file->Add(data);
            return true;
          });
      if (!a.token.empty()) authorize(r);
    } else if (mt->type == "application/octet-stream") {
      // Every argument is in the query: all is judged before the body is read.
      kind = Kind::Octet;
      Values v;
      internal::ParseCookies(r.headers, v);
      overlay(v, query);
      if (const std::string* n = first(v, "name")) a.name = *n;
      if (a.name.empty()) throw refuse(400, "missing 'name'");
      readArgs(v, cfg, a);
      authorize(r);
      a.hasFile = true;
      file = std::make_unique<ChunkFile>(fs::path(cfg.Queue) / kIncoming, !a.md5.empty());
    } else {
      kind = Kind::Form;
      formRead = postsBody(r.method) && mt->type == "application/x-www-form-urlencoded";
      if (!a.token.empty()) authorize(r);
    }
  }

  // The file part of a form: the key (from the query, else from the fields before it) is checked now, before
  // its content is read.
  bool fileBegins(const std::string& field, const std::string& filename) {
    ours = field == "file";
    if (!ours) return true;
    if (++fileParts > 1) throw refuse(400, "invalid multipart form (file header count not 1)");
    filename_ = filename;
    Values v = mp->values();
    overlay(v, query);
    if (!authorized) {
      if (const std::string* t = first(v, "t")) a.token = *t;
      const std::string* n = first(v, "name");
      a.name = n && !n->empty() ? *n : filename;
      authorize(*req);
    }
    file = std::make_unique<ChunkFile>(fs::path(cfg.Queue) / kIncoming, first(v, "md5") != nullptr);
    return true;
  }

  void authorize(const zep::Request& r) {
    if (authorized) return;
    if (h.before) {
      if (auto err = h.before(a.token, r)) throw refuse(403, *err);
    }
    if (a.token.empty()) a.token = md5Text(hostOf(r.remoteAddr) + ":" + a.name);
    // The key is kept as a folder name's source: one that is no plain name is no key of this service.
    if (!PlainName(a.token)) throw refuse(400, "invalid uploader key");
    if (h.rate) {
      if (!h.rate->Take(a.token)) throw refuse(429, "rate control: too many requests");
      slot = true;
    }
    authorized = true;
    // Folders are named by a digest of the key: the store may be served, the key is a credential.
    const std::string folder = KeyFolder(a.token);
    dirs = Dirs{fs::path(cfg.Queue) / folder, cfg.Iso ? fs::path(cfg.Store) / folder : fs::path(cfg.Store)};
  }

  void complete(zep::Request& r) {
    Values v;
    internal::ParseCookies(r.headers, v);
    std::string fileText;
    bool textFile = false;
    switch (kind) {
      case Kind::Multipart: {
        std::string err;
        if (!mp->Finish(err)) throw Malformed{err};
        overlay(v, mp->values());
        overlay(v, query);
        if (fileParts == 0) throw refuse(400, "invalid multipart form (no matching file component)");
        if (const std::string* n = first(v, "name"); n && !n->empty()) {
          a.name = *n;
        } else {
          a.name = filename_;
        }
        a.hasFile = true;
        readArgs(v, cfg, a);
        break;
      }
      case Kind::Octet:
        break;
      default: {
        Values fv;
        std::string err;
        if (formRead && !internal::ParseURLEncoded(form, fv, err)) throw Malformed{err};
        form.clear();
        overlay(v, fv);
        overlay(v, query);
        if (const std::string* n = first(v, "name")) a.name = *n;
        if (a.name.empty()) throw refuse(400, "missing 'name'");
        if (const std::string* f = first(v, "file")) {
          a.hasFile = true;
          textFile = true;
          fileText = *f;
        }
        readArgs(v, cfg, a);
      }
    }
    authorize(r);
    // A folder of the store (where registered packages and firmware live) is no file to replace.
    if (isFolder(dirs.store / a.name)) {
      throw refuse(400, zep::Sprintf("'name' %q is taken by a folder of the store", {a.name}));
    }
    if (textFile) {
      file = std::make_unique<ChunkFile>(fs::path(cfg.Queue) / kIncoming, !a.md5.empty());
      file->Add(fileText);
    }
    reply = outcome(a.hasFile ? receiveFile() : receiveCheck());
  }

  Result receiveFile() {
    try {
      Result res = storeChunk();
      if (!res.cause.empty()) h.logf("hoist: merging %s failed: %v", {a.name, res.cause});
      if (res.code != 100 && res.code != 200) return res;
      if (res.text != "0") return {100, res.text};
      res = awaitFile(cfg, a, dirs);
      // A copy of a chunk that came in after its file was merged finds no work left: nothing to clear.
      if (res.code == 200 && res.text == "0") {
        std::shared_lock lock(gQueueMu);
        removeChunks(dirs.work, a.name, a.cnt);
      }
      return res;
    } catch (...) {
      // Only this request's own content goes (its temporary file): chunks other requests delivered stay.
      receiveFailed(act::ToError(std::current_exception()).message());
      return {500, ""};
    }
  }

  // Judges the received content, keeps it as the chunk, and merges when it was the last one missing.
  Result storeChunk() {
    ChunkFile& f = *file;
    f.Close();
    const std::int64_t written = f.Written();
    std::string judgement;
    if (a.size > 0 && a.size != written) {
      judgement = "size mismatch";
    } else if (!a.md5.empty()) {
      std::string actual = f.Digest();
      if (actual != a.md5) judgement = zep::Sprintf("md5 mismatch, given: %s, actual: %s", {a.md5, actual});
    }
    if (cfg.Chunk > 0 && written > cfg.Chunk) {
      judgement = zep::Sprintf("chunk size %d exceeds limit %d", {written, cfg.Chunk});
    }
    if (!judgement.empty()) return {400, judgement};
    {
      std::shared_lock lock(gQueueMu);
      makeFolders(dirs.work);
      // A copy of the same chunk delivered at once replaces it whole: each was written to its own file.
      f.Keep(dirs.work / ChunkName(a.name, a.idx, a.cnt));
      gUploadBytes.Add(static_cast<std::uint64_t>(written));
      ChunkScan s = scanChunks(dirs.work, a.name, a.cnt);
      if (s.bytes > cfg.Limit) return {413, "file too large"};
      if (s.firstMissing != 0) return {100, std::to_string(s.firstMissing)};
    }
    MergeJob job{dirs.store, dirs.work, a.name, cfg.Limit, cfg.Verify, a.cnt, {}};
    Result r = h.merger.Run(job);
    if (cfg.Verify && r.code == 200) return {100, "0"};
    return r;
  }

  Result receiveCheck() {
    try {
      Result res = check(cfg, h.merger, a, dirs);
      if (!res.cause.empty()) h.logf("hoist: merging %s failed: %v", {a.name, res.cause});
      if (res.code == 200) {
        std::shared_lock lock(gQueueMu);
        removeChunks(dirs.work, a.name, a.cnt);
      }
      return res;
    } catch (...) {
      receiveFailed(act::ToError(std::current_exception()).message());
      return {500, ""};
    }
  }

  Impl& h;
  const Config& cfg;
  const std::int64_t cap;
  zep::Request* req = nullptr;
  Values query;
  Kind kind = Kind::Form;
  std::optional<Reply> reply;
  UploadArgs a;
  bool authorized = false;
  bool slot = false;
  Dirs dirs;
  std::unique_ptr<ChunkFile> file;
  std::optional<internal::MultipartReader> mp;
  bool ours = false;  // the multipart part being read is the file
  int fileParts = 0;
  std::string filename_;
  bool formRead = false;
  std::string form;
  std::int64_t received = 0;
};

std::unique_ptr<zep::BodyReader> Handler::Reader() { return std::make_unique<Impl::Upload>(*impl_); }

void Handler::ServeHTTP(zep::ResponseWriter& w, zep::Request& r) {
  // The body is held already: it is read as one piece.
  Impl::Upload u(*impl_);
  zep::BodyReader::End end = zep::BodyReader::End::Stopped;
  if (u.Start(r)) end = r.body.empty() || u.Piece(r.body) ? zep::BodyReader::End::Complete : end;
  u.Finish(w, r, end);
}

bool Handler::StopMerges(std::chrono::milliseconds wait) { return impl_->merger.Stop(wait); }

}  // namespace hoist
