// The standard-error handler and the rotating file handler with its housekeeping thread.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include "act/act.h"
#include "base/fd.h"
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

using base::UniqueFd;
using internal::errorText;
using internal::writeStderr;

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

// Set once the process is ending (or in a forked child, which has no flusher): records are written at once.
std::atomic<bool> gWriteThrough{false};

bool writeThrough() {
  return gWriteThrough.load(std::memory_order_relaxed);
}

// Empties a buffer for reuse; one huge record should not pin its size for good.
void resetBuffer(std::string& buf) {
  if (buf.capacity() > 4 * FileHandler::kFileBuffer) {
    std::string().swap(buf);
  } else {
    buf.clear();
  }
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
    std::int64_t size;  // in the file plus waiting in buf
    std::string buf;    // records not yet written
  };

  std::string dir;
  std::int64_t split;
  int keep;
  Clock clock;
  Replace replace;
  FileHandler* owner;

  std::mutex mu;  // serialises all writing
  std::map<std::string, Open, std::less<>> files;
  std::map<std::string, Open, std::less<>>::iterator lastFile = files.end();  // where the last record went
  bool closed = false;
  std::shared_ptr<Handler> successor;
  bool deferredPermissionFailure = false;  // seen off the writing path, acted on by the next writer

  // The flusher writes out what waits, kFlushDelay after the first record since its last round.
  std::condition_variable flushCv;  // with mu
  bool pending = false;
  std::chrono::steady_clock::time_point pendingSince;
  std::thread flusher;

  std::mutex hkMu;
  std::condition_variable hkCv;
  std::deque<std::string> queue;
  bool hkStop = false;
  bool hkBusy = false;
  std::thread hk;

  // All of these run with mu held.
  void report(const std::string& text, int err);
  void reportDeferred(const std::string& text, int err);
  void failPermission();
  void closeFiles();
  void emitLocked(const std::string& base, std::string_view block);
  void rotate(std::map<std::string, Open, std::less<>>::iterator it);
  bool writeOut(Open& f, bool defer);
  void flushAll();

  void flushLoop();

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

// For writes made off the writing path (flusher, Flush, exit): a permission failure there must not swap
// handlers, since the caller may hold the last reference to this one or the process may be ending.
void FileHandler::State::reportDeferred(const std::string& text, int err) {
  writeStderr("ERROR: lum: " + text + "\n");
  if (internal::permissionError(err)) {
    deferredPermissionFailure = true;
  } else {
    writeTrace();
  }
}

// Writes the file's waiting records. After a write error (reported) the rest is dropped, as the record in
// hand was before, and false is returned: f may be gone by then (a permission failure closes the files).
bool FileHandler::State::writeOut(Open& f, bool defer) {
  std::string_view left = f.buf;
  while (!left.empty()) {
    ssize_t w = ::write(f.fd.get(), left.data(), left.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Only what reached the file counts towards the split.
      f.size -= static_cast<std::int64_t>(left.size());
      f.buf.clear();
      std::string text = errorText("write", f.path, err);
      if (defer) {
        reportDeferred(text, err);
      } else {
        report(text, err);
      }
      return false;
    }
    left.remove_prefix(static_cast<std::size_t>(w));
  }
  resetBuffer(f.buf);
  return true;
}

void FileHandler::State::flushAll() {
  for (auto& [base, f] : files) {
    if (!f.buf.empty()) writeOut(f, true);
  }
}

void FileHandler::State::closeFiles() {
  closed = true;  // first: a failure below must not start another close
  for (auto& [base, f] : files) {
    if (!f.buf.empty()) writeOut(f, false);
  }
  files.clear();
  lastFile = files.end();
  flushCv.notify_all();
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
  if (!writeOut(it->second, false)) return;
  std::string path = std::move(it->second.path);
  if (lastFile == it) lastFile = files.end();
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
  auto it =
      lastFile != files.end() && internal::sameText(lastFile->first, base) ? lastFile : files.find(base);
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
  lastFile = it;
  Open& f = it->second;
  if (f.buf.capacity() < kFileBuffer) f.buf.reserve(kFileBuffer);
  f.buf.append(block);
  // Buffered bytes count, so a file rotates after the same record as if each were written at once.
  f.size += static_cast<std::int64_t>(block.size());
  if (f.size >= split) {
    rotate(it);  // writes out first
    return;
  }
  if (f.buf.size() >= kFileBuffer || writeThrough()) {
    writeOut(f, false);
    return;
  }
  if (!pending) {
    pending = true;
    pendingSince = std::chrono::steady_clock::now();
    flushCv.notify_one();
  }
}

void FileHandler::State::flushLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    flushCv.wait(lock, [&] { return pending || closed; });
    if (closed) return;
    flushCv.wait_until(lock, pendingSince + kFlushDelay, [&] { return closed; });
    if (closed) return;  // closing wrote everything out
    pending = false;
    flushAll();
  }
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

// ---------------------------------------------------------------------------------------------------------
// Every open file handler, so that what waits in them is written out when the process ends.

namespace {

std::mutex& liveMu() {
  static auto* mu = new std::mutex;  // never destroyed: used at exit
  return *mu;
}
// Weak, so that flushing at exit never keeps a handler's state alive by itself. A handler's own lock is
// never waited for while liveMu is held: a handler that fails over makes its successor (which registers
// here) with its lock held.
std::map<FileHandler::State*, std::weak_ptr<FileHandler::State>>& live() {
  static auto* states = new std::map<FileHandler::State*, std::weak_ptr<FileHandler::State>>;
  return *states;
}

void flushLive(bool tryOnly) {
  auto acquire = [tryOnly](std::mutex& m) {
    if (!tryOnly) {
      m.lock();
      return true;
    }
    // On termination the failing thread may hold the lock itself; give up after a while.
    for (int i = 0; i < 200; ++i) {
      if (m.try_lock()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  std::vector<std::shared_ptr<FileHandler::State>> states;
  if (!acquire(liveMu())) return;
  for (const auto& [raw, weak] : live()) {
    if (auto s = weak.lock()) states.push_back(std::move(s));
  }
  liveMu().unlock();
  for (const auto& s : states) {
    if (!acquire(s->mu)) continue;
    std::lock_guard held(s->mu, std::adopt_lock);
    if (!s->closed) s->flushAll();
  }
}

std::terminate_handler gPreviousTerminate = nullptr;

void flushAtExit() {
  gWriteThrough = true;  // records logged later, by static destructors for example, go straight out
  flushLive(false);
}

[[noreturn]] void flushOnTerminate() {
  gWriteThrough = true;
  flushLive(true);
  if (gPreviousTerminate) gPreviousTerminate();
  std::abort();
}

// From a signal handler: no allocation and no waiting on a lock for long (the crashing thread may hold one).
// While liveMu is held every listed state is alive: a handler leaves the list before its state can go.
void flushAfterFault() {
  gWriteThrough = true;
  auto tryLock = [](std::mutex& m) {
    for (int i = 0; i < 50; ++i) {
      if (m.try_lock()) return true;
      timespec pause{0, 2'000'000};
      ::nanosleep(&pause, nullptr);
    }
    return false;
  };
  if (!tryLock(liveMu())) return;
  for (const auto& [state, weak] : live()) {
    if (!tryLock(state->mu)) continue;
    if (!state->closed) state->flushAll();
    state->mu.unlock();
  }
  liveMu().unlock();
}

void onFatalSignal(int sig) {
  // SA_RESETHAND has put back the default action: a fault while flushing ends the process at once.
  flushAfterFault();
  ::raise(sig);
}

// Fork: no handler may be mid-write, and the child drops what the parent will write itself. The child
// has no flusher thread, so it writes its own records at once.
void forkPrepare() {
  for (;;) {
    liveMu().lock();
    auto it = live().begin();
    while (it != live().end() && it->first->mu.try_lock()) ++it;
    if (it == live().end()) return;  // all held until the fork is done
    for (auto held = live().begin(); held != it; ++held) held->first->mu.unlock();
    liveMu().unlock();
    std::this_thread::yield();
  }
}
void forkParent() {
  for (const auto& [s, weak] : live()) s->mu.unlock();
  liveMu().unlock();
}
void forkChild() {
  gWriteThrough = true;
  for (const auto& [s, weak] : live()) {
    for (auto& [base, f] : s->files) {
      f.size -= static_cast<std::int64_t>(f.buf.size());
      f.buf.clear();
    }
    s->pending = false;
    s->mu.unlock();
  }
  liveMu().unlock();
}

void installProcessHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(flushAtExit);
    gPreviousTerminate = std::set_terminate(flushOnTerminate);
    ::pthread_atfork(forkPrepare, forkParent, forkChild);
  });
}

}  // namespace

void FlushOnFatalSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
  });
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
  s_->flusher = std::thread([s = s_] { s->flushLoop(); });
  installProcessHooks();
  std::lock_guard lock(liveMu());
  live().emplace(s_.get(), s_);
}

FileHandler::~FileHandler() {
  Close();
  {
    std::lock_guard lock(liveMu());
    live().erase(s_.get());
  }
  for (std::thread* t : {&s_->hk, &s_->flusher}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();  // the thread holds the state alive until it ends
    } else {
      t->join();
    }
  }
}

void FileHandler::Flush() {
  std::lock_guard lock(s_->mu);
  if (!s_->closed) s_->flushAll();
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
  // Format before taking the handler's lock: writers only queue to append the block. The base name is
  // left out of the block rather than removed from the record, which spares a second pass over the record.
  thread_local std::string block;
  resetBuffer(block);
  item.Lock();
  std::string base = internal::baseNameOf(item);
  internal::formatBlock(item, block, "basename");
  item.Unlock();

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
