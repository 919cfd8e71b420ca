// Process-wide logger state, record making, start-up, loggers with presets and line writers.
#include "lum/lum.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>

#include "act/act.h"
#include "lum/internal/handler.h"
#include "lum/internal/record.h"

namespace fs = std::filesystem;

namespace lum {
namespace {

std::atomic<bool> gDebug{false};
std::atomic<int> gLevel{0};

std::mutex gHandlerMu;
// Counts handler changes, so that a thread can keep using the handler it fetched last without a lock.
std::atomic<std::uint64_t> gHandlerGeneration{0};
// Never destroyed: records may still be written while other static objects are torn down at exit.
std::shared_ptr<Handler>& handlerSlot() {
  static auto* slot = new std::shared_ptr<Handler>(std::make_shared<StderrHandler>());
  return *slot;
}

std::shared_ptr<Handler> replaceAfterPermissionFailure(FileHandler& failed);

std::shared_ptr<FileHandler> newFileHandler(const std::string& dir, std::int64_t split, int keep) {
  return std::make_shared<FileHandler>(dir, split, keep, nullptr, &replaceAfterPermissionFailure);
}

// A folder that refuses writes at run time: the rest of the process logs to the temporary folder.
std::shared_ptr<Handler> replaceAfterPermissionFailure(FileHandler& failed) {
  const char* env = std::getenv("TMPDIR");
  std::string tmp = env && *env ? env : "/tmp";
  std::string norm = fs::path(tmp).lexically_normal().string();
  if (norm.size() > 1 && norm.back() == '/') norm.pop_back();
  if (norm == failed.dir()) return nullptr;  // already there: nothing better to switch to
  auto next = newFileHandler(norm, kDefaultSplit, kDefaultKeep);
  std::shared_ptr<Handler> old;  // released after the swap; the writer in Emit holds its own reference
  {
    std::lock_guard lock(gHandlerMu);
    auto& slot = handlerSlot();
    if (slot.get() == &failed) {
      old = slot;
      slot = next;
      gHandlerGeneration.fetch_add(1, std::memory_order_release);
    }
  }
  return next;
}

std::string randomSuffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ static_cast<std::uint64_t>(::getpid()) ^
                    counter.fetch_add(1);
  return std::to_string(v);
}

void mergeOptions(std::initializer_list<Option> options, Attrs& attrs, bool& debugMode) {
  for (const Option& o : options) {
    for (const auto& [name, value] : o.attrs) attrs.Set(name, value);
    if (o.debugMode) debugMode = *o.debugMode;
  }
}

}  // namespace

namespace detail {

bool debugEnabled() {
  return gDebug.load(std::memory_order_relaxed);
}

namespace {

// Each thread reuses one record, so that its storage is not allocated anew every time, and keeps the
// handler it fetched last, which it checks against gHandlerGeneration instead of taking the lock.
struct ThreadState {
  LogItem record;
  bool inUse = false;
  std::uint64_t generation = ~std::uint64_t{0};
  std::shared_ptr<Handler> handler;
  ~ThreadState();
};
// Trivially destructible, so still readable while the thread's other objects are destroyed (and log).
thread_local bool tStateGone = false;
thread_local ThreadState tState;
ThreadState::~ThreadState() {
  tStateGone = true;
}

}  // namespace

void emit(const Attrs* presets, std::string_view mesg, std::span<const Value> args) {
  // A record made while another is being made on the same thread (a value whose text form logs), or
  // while the thread ends, gets its own storage and fetches the handler under the lock.
  std::optional<LogItem> own;
  ThreadState* ts = nullptr;
  if (!tStateGone && !tState.inUse) {
    ts = &tState;
    ts->inUse = true;
  } else {
    own.emplace();
  }
  struct Release {
    ThreadState* ts;
    ~Release() {
      if (!ts) return;
      // Nothing of the record outlives the call; the storage stays unless it grew large.
      ts->record.Attr.clear();
      if (ts->record.Attr.capacity() > 64) ts->record.Attr = Attrs();
      if (ts->record.Mesg.capacity() > 4096) std::string().swap(ts->record.Mesg);
      ts->inUse = false;
    }
  } release{ts};
  LogItem& item = ts ? ts->record : *own;
  if (presets) {
    item.Attr.reserve(presets->size() + args.size() / 2 + 1);
    item.Attr = *presets;
  } else {
    item.Attr.reserve(args.size() / 2 + 1);
  }
  readArgs(item.Attr, args);
  item.Mesg.assign(mesg);
  internal::applyPlaceholders(item);

  int level = gLevel.load(std::memory_order_relaxed);
  if (const AttrValue* t = item.Attr.Find("trace")) {
    const std::string* s = t->text();
    if (s && s->size() == 1 && (*s)[0] >= '0' && (*s)[0] <= '2') level = (*s)[0] - '0';
    item.Attr.Erase("trace");
  }
  if (level > 0) item.Attr.Set("callstack", AttrValue{internal::callStack(level)});

  item.When = std::chrono::system_clock::now();
  if (!ts) {
    CurrentHandler()->Emit(item);
    return;
  }
  // Refreshed only by the outermost record: one made inside Emit must not drop the running handler.
  std::uint64_t generation = gHandlerGeneration.load(std::memory_order_acquire);
  if (ts->generation != generation) {
    ts->handler = CurrentHandler();
    ts->generation = generation;
  }
  ts->handler->Emit(item);
}

}  // namespace detail

std::shared_ptr<Handler> SetHandler(std::shared_ptr<Handler> handler) {
  std::shared_ptr<Handler> previous;
  {
    std::lock_guard lock(gHandlerMu);
    previous = std::exchange(handlerSlot(), std::move(handler));
    gHandlerGeneration.fetch_add(1, std::memory_order_release);
  }
  // The caller's own copy goes now, so that a replaced handler the caller drops ends here (its threads
  // with it, which matters before a fork) rather than at this thread's next record.
  if (!detail::tStateGone && !detail::tState.inUse) {
    detail::tState.handler.reset();
    detail::tState.generation = ~std::uint64_t{0};
  }
  return previous;
}

std::shared_ptr<Handler> CurrentHandler() {
  std::lock_guard lock(gHandlerMu);
  return handlerSlot();
}

void Flush() {
  CurrentHandler()->Flush();
}

void InitLogging(std::optional<LogConfig> config) {
  if (!config) {
    SetHandler(std::make_shared<StderrHandler>());
    gDebug = true;
    gLevel = 0;
    return;
  }
  const LogConfig& c = *config;
  std::shared_ptr<Handler> handler;
  if (c.Path.empty()) {
    handler = std::make_shared<StderrHandler>();
  } else {
    std::error_code ec;
    std::string dir = fs::absolute(c.Path, ec).lexically_normal().string();
    if (ec) throw act::Error(internal::errorText("abs", c.Path, ec.value()));
    // A permission failure with debug off is not worth stopping the service for: log to standard error.
    auto fail = [&](std::string text, int err) {
      if (internal::permissionError(err) && !c.Debug) {
        handler = std::make_shared<StderrHandler>();
        return;
      }
      throw act::Error(std::move(text));
    };
    fs::create_directories(dir, ec);
    if (ec) {
      fail(internal::errorText("mkdir", dir, ec.value()), ec.value());
    } else {
      std::string probe = (fs::path(dir) / (".lum_permission_" + randomSuffix())).string();
      int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        int err = errno;
        fail(internal::errorText("open", probe, err), err);
      } else {
        ::close(fd);
        if (::unlink(probe.c_str()) != 0) {
          int err = errno;
          fail(internal::errorText("remove", probe, err), err);
        }
      }
    }
    if (!handler) handler = newFileHandler(dir, c.Split, c.Keep);
  }
  SetHandler(std::move(handler));
  gDebug = c.Debug;
  gLevel = static_cast<int>(c.Trace > 2 ? 2 : c.Trace);
}

Option WithBaseName(std::string_view name) {
  return WithAttrs("basename", name);
}

Option WithCallStack(int level) {
  const char text = static_cast<char>('0' + (level < 0 ? 0 : level > 2 ? 2 : level));
  return WithAttrs("trace", std::string(1, text));
}

Option WithWriterDebugMode(bool on) {
  Option o;
  o.debugMode = on;
  return o;
}

Logger NewLogger(std::initializer_list<Option> options) {
  auto presets = std::make_shared<Attrs>();
  bool unused = false;
  mergeOptions(options, *presets, unused);
  return Logger(std::move(presets));
}

std::shared_ptr<Writer> NewWriter(std::initializer_list<Option> options) {
  Attrs presets;
  bool debugMode = false;
  mergeOptions(options, presets, debugMode);
  return std::make_shared<Writer>(std::move(presets), debugMode);
}

void Writer::line(std::string_view text) {
  if (debugMode_ && !detail::debugEnabled()) return;
  detail::emit(&presets_, text, {});
}

std::size_t Writer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  std::size_t start = 0;
  if (!buf_.empty()) {
    std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      buf_.append(bytes);
      return bytes.size();
    }
    buf_.append(bytes.substr(0, nl));
    line(buf_);
    buf_.clear();
    start = nl + 1;
  }
  for (std::size_t nl; (nl = bytes.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    line(bytes.substr(start, nl - start));
  }
  buf_.append(bytes.substr(start));
  return bytes.size();
}

void InstallActChannel() {
  auto writer = NewWriter();
  act::SetLogChannel([writer](std::string_view text) {
    // One Write per line, so that lines of concurrent callers do not mix.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    writer->Write(line);
  });
}

}  // namespace lum
