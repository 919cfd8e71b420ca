// The standard-error handler and the rotating file handler with its housekeeping thread.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include "act/act.h"
#include "lum/internal/handler.h"
#include "lum/internal/record.h"
#include "lum/internal/text.h"
#include "lum/lum.h"

namespace fs = std::filesystem;

namespace lum {
namespace internal {

std::mutex& stderrMutex() {
  static std::mutex mu;
  return mu;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(w));
  }
}

void writeStderr(std::string_view text) {
  std::lock_guard lock(stderrMutex());
  writeAll(STDERR_FILENO, text);
}

std::string errorText(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::generic_category().message(err);
  return text;
}

bool permissionError(int err) {
  return err == EACCES || err == EPERM;
}

}  // namespace internal

namespace {

using internal::errorText;
using internal::writeStderr;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether name is a rotated form of base: base.YYYYMMDD_hhmmss, an optional _N that keeps names of one
// second apart, and an optional .gz. Other files that merely start with "base." (another base name such as
// "log.api", or anything a person left there) are not ours to compress or delete.
bool rotatedName(std::string_view name, std::string_view base, bool& gz) {
  if (name.size() <= base.size() + 1 || !name.starts_with(base) || name[base.size()] != '.') return false;
  std::string_view rest = name.substr(base.size() + 1);
  gz = rest.ends_with(".gz");
  if (gz) rest.remove_suffix(3);
  if (rest.size() < 15 || !allDigits(rest.substr(0, 8)) || rest[8] != '_' || !allDigits(rest.substr(9, 6))) {
    return false;
  }
  rest.remove_prefix(15);
  return rest.empty() || (rest[0] == '_' && allDigits(rest.substr(1)));
}

// The rotated name of path at time t; within one second a suffix keeps the names apart (it sorts after
// the plain name, so name order stays time order).
std::string rotatedPath(const std::string& path, std::chrono::system_clock::time_point t) {
  std::string target = path + ".";
  internal::appendSecondStamp(target, t);
  if (!exists(target) && !exists(target + ".gz")) return target;
  for (int k = 1;; ++k) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%03d", k);
    std::string candidate = target + suffix;
    if (!exists(candidate) && !exists(candidate + ".gz")) return candidate;
  }
}

// gzip at the fastest level; on failure the partial output is removed and the error text returned.
bool compress(const std::string& src, const std::string& dst, std::string& err, int& code) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    code = errno;
    err = errorText("open", src, code);
    return false;
  }
  errno = 0;
  std::unique_ptr<gzFile_s, decltype(&gzclose)> out(gzopen(dst.c_str(), "wb1"), &gzclose);
  if (!out) {
    code = errno;
    err = errorText("open", dst, code);
    return false;
  }
  auto fail = [&](std::string text, int c) {
    out.reset();
    ::unlink(dst.c_str());
    err = std::move(text);
    code = c;
    return false;
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int c = errno;
      return fail(errorText("read", src, c), c);
    }
    if (n == 0) break;
    if (gzwrite(out.get(), buf.data(), static_cast<unsigned>(n)) != n) {
      int zerr = 0;
      const char* msg = gzerror(out.get(), &zerr);
      int c = zerr == Z_ERRNO ? errno : 0;
      return fail("write " + dst + ": " + (zerr == Z_ERRNO ? std::generic_category().message(c) : msg), c);
    }
  }
  int rc = gzclose(out.release());
  if (rc != Z_OK) {
    int c = rc == Z_ERRNO ? errno : 0;
    ::unlink(dst.c_str());
    err =
        "close " + dst + ": " + (c ? std::generic_category().message(c) : "gzip error " + std::to_string(rc));
    code = c;
    return false;
  }
  return true;
}

std::string joinPath(const std::string& dir, std::string_view base) {
  while (!base.empty() && base.front() == '/') base.remove_prefix(1);
  return (fs::path(dir) / fs::path(base)).lexically_normal().string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

void StderrHandler::Emit(LogItem& item) {
  item.Lock();
  item.Attr.Erase("basename");
  item.Unlock();
  thread_local std::string block;
  block.clear();
  item.Format(block);
  writeStderr(block);
}

// ---------------------------------------------------------------------------------------------------------

struct FileHandler::State {
  struct Open {
    UniqueFd fd;
    std::string path;
    std::int64_t size;
  };

  std::string dir;
  std::int64_t split;
  int keep;
  Clock clock;
  Replace replace;
  FileHandler* owner;

  std::mutex mu;  // serialises all writing
  std::map<std::string, Open, std::less<>> files;
  bool closed = false;
  std::shared_ptr<Handler> successor;
  bool deferredPermissionFailure = false;  // seen by housekeeping, acted on by the next writer

  std::mutex hkMu;
  std::condition_variable hkCv;
  std::deque<std::string> queue;
  bool hkStop = false;
  bool hkBusy = false;
  std::thread hk;

  // All of these run with mu held.
  void report(const std::string& text, int err);
  void failPermission();
  void closeFiles();
  void emitLocked(const std::string& base, std::string_view block);
  void rotate(std::map<std::string, Open, std::less<>>::iterator it);

  // Housekeeping thread.
  void housekeep();
  void tidy(const std::string& path);
  void reportFromHousekeeping(const std::string& text, int err);
};

namespace {

void writeTrace() {
  std::string text;
  for (const auto& frame : act::Trace()) {
    text += "   ";
    text += frame;
    text += '\n';
  }
  writeStderr(text);
}

}  // namespace

void FileHandler::State::report(const std::string& text, int err) {
  writeStderr("ERROR: lum: " + text + "\n");
  if (internal::permissionError(err)) {
    failPermission();
  } else {
    writeTrace();
  }
}

void FileHandler::State::reportFromHousekeeping(const std::string& text, int err) {
  writeStderr("ERROR: lum: " + text + "\n");
  if (internal::permissionError(err)) {
    // The switch to another folder is made by the next writer, which holds a reference to the handler;
    // doing it here could end the handler's life on its own housekeeping thread.
    std::lock_guard lock(mu);
    deferredPermissionFailure = true;
  } else {
    writeTrace();
  }
}

void FileHandler::State::closeFiles() {
  files.clear();
  closed = true;
  {
    std::lock_guard lock(hkMu);
    hkStop = true;
  }
  hkCv.notify_all();
}

void FileHandler::State::failPermission() {
  if (closed) return;
  closeFiles();
  if (replace) successor = replace(*owner);
}

void FileHandler::State::rotate(std::map<std::string, Open, std::less<>>::iterator it) {
  std::string path = std::move(it->second.path);
  files.erase(it);  // closes the file; the next record makes a new one
  std::string target = rotatedPath(path, clock ? clock() : std::chrono::system_clock::now());
  if (::rename(path.c_str(), target.c_str()) != 0) {
    int err = errno;
    report("rename " + path + " " + target + ": " + std::generic_category().message(err), err);
    return;
  }
  {
    std::lock_guard lock(hkMu);
    queue.push_back(std::move(path));
  }
  hkCv.notify_all();
}

void FileHandler::State::emitLocked(const std::string& base, std::string_view block) {
  auto it = files.find(base);
  if (it == files.end()) {
    std::string path = joinPath(dir, base);
    std::error_code ec;
    std::string parent = fs::path(path).parent_path().string();
    fs::create_directories(parent, ec);
    if (ec) {
      report(errorText("mkdir", parent, ec.value()), ec.value());
      return;
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      int err = errno;
      report(errorText("open", path, err), err);
      return;
    }
    struct stat st;
    std::int64_t size = ::fstat(fd.get(), &st) == 0 ? st.st_size : 0;
    it = files.emplace(base, Open{std::move(fd), std::move(path), size}).first;
  }
  Open& f = it->second;
  std::string_view left = block;
  while (!left.empty()) {
    ssize_t w = ::write(f.fd.get(), left.data(), left.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      f.size += static_cast<std::int64_t>(block.size() - left.size());
      report(errorText("write", f.path, err), err);
      return;
    }
    left.remove_prefix(static_cast<std::size_t>(w));
  }
  f.size += static_cast<std::int64_t>(block.size());
  if (f.size >= split) rotate(it);
}

void FileHandler::State::housekeep() {
  std::unique_lock lock(hkMu);
  for (;;) {
    hkCv.wait(lock, [&] { return !queue.empty() || hkStop; });
    if (queue.empty()) break;  // stopped, and nothing left to do
    std::string path = std::move(queue.front());
    queue.pop_front();
    hkBusy = true;
    lock.unlock();
    tidy(path);
    lock.lock();
    hkBusy = false;
    hkCv.notify_all();
  }
  hkCv.notify_all();
}

void FileHandler::State::tidy(const std::string& path) {
  fs::path p(path);
  std::string folder = p.parent_path().string();
  std::string base = p.filename().string();
  std::unique_ptr<DIR, DirCloser> d(::opendir(folder.c_str()));
  if (!d) {
    int err = errno;
    reportFromHousekeeping(errorText("open", folder, err), err);
    return;
  }
  std::vector<std::string> gz, plain;
  while (dirent* e = ::readdir(d.get())) {
    bool isGz = false;
    if (!rotatedName(e->d_name, base, isGz)) continue;
    (isGz ? gz : plain).emplace_back(e->d_name);
  }
  d.reset();
  for (const auto& name : plain) {
    std::string src = folder + "/" + name;
    std::string err;
    int code = 0;
    if (!compress(src, src + ".gz", err, code)) {
      reportFromHousekeeping(err, code);
      continue;
    }
    if (::unlink(src.c_str()) != 0) {
      int e = errno;
      reportFromHousekeeping(errorText("remove", src, e), e);
    }
    gz.push_back(name + ".gz");
  }
  std::sort(gz.begin(), gz.end());
  gz.erase(std::unique(gz.begin(), gz.end()), gz.end());
  // Oldest first by name; at most keep - 1 stay beside the live file.
  std::size_t drop =
      gz.size() >= static_cast<std::size_t>(keep) ? gz.size() - static_cast<std::size_t>(keep) + 1 : 0;
  for (std::size_t i = 0; i < drop; ++i) {
    std::string victim = folder + "/" + gz[i];
    if (::unlink(victim.c_str()) != 0 && errno != ENOENT) {
      int e = errno;
      reportFromHousekeeping(errorText("remove", victim, e), e);
    }
  }
}

FileHandler::FileHandler(std::string dir, std::int64_t split, int keep, Clock clock, Replace replace)
    : s_(std::make_shared<State>()) {
  s_->dir = fs::path(dir).lexically_normal().string();
  if (s_->dir.size() > 1 && s_->dir.back() == '/') s_->dir.pop_back();
  s_->split = split > 0 ? split : kDefaultSplit;
  s_->keep = keep > 0 ? keep : kDefaultKeep;
  s_->clock = std::move(clock);
  s_->replace = std::move(replace);
  s_->owner = this;
  s_->hk = std::thread([s = s_] { s->housekeep(); });
}

FileHandler::~FileHandler() {
  Close();
  if (s_->hk.joinable()) {
    if (s_->hk.get_id() == std::this_thread::get_id()) {
      s_->hk.detach();  // the thread holds the state alive until it ends
    } else {
      s_->hk.join();
    }
  }
}

void FileHandler::Close() {
  std::lock_guard lock(s_->mu);
  if (!s_->closed) s_->closeFiles();
}

void FileHandler::WaitHousekeeping() {
  std::unique_lock lock(s_->hkMu);
  s_->hkCv.wait(lock, [&] { return s_->queue.empty() && !s_->hkBusy; });
}

const std::string& FileHandler::dir() const {
  return s_->dir;
}

void FileHandler::Emit(LogItem& item) {
  std::string base = internal::baseNameOf(item);
  item.Lock();
  item.Attr.Erase("basename");
  item.Unlock();
  // Format before taking the lock: writers only queue for the write itself.
  thread_local std::string block;
  block.clear();
  item.Format(block);

  std::unique_lock lock(s_->mu);
  if (s_->deferredPermissionFailure) s_->failPermission();
  if (s_->closed) {
    std::shared_ptr<Handler> next = s_->successor;
    lock.unlock();
    if (next) {
      item.Lock();
      item.Attr.Set("basename", AttrValue{base});
      item.Unlock();
      next->Emit(item);
    }
    return;
  }
  s_->emitLocked(base, block);
}

}  // namespace lum
