// Structured logger. A record is a message plus named attributes; records are written as YAML-shaped
// blocks to one rotating file per base name in the log folder (or to standard error), and rotated files
// are gzip-compressed and pruned by a background task.
//
//   lum::Log("fetching", "count", 3, "ver", "1.2.0");
//   auto fw = lum::NewLogger(lum::WithBaseName("fwmgr"));
//   fw("no version for {{model}}", "model", model);
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lum {

// The `logging` section of the configuration.
struct LogConfig {
  std::string Path;        // log folder; empty: standard error
  std::int64_t Split = 0;  // rotate once a file has at least this many bytes; <= 0: 10 MiB
  int Keep = 0;            // bound on kept compressed files (keep - 1 remain); <= 0: 10
  bool Debug = false;      // Dbg records and debug-mode writers
  unsigned Trace = 0;      // call-stack level: 0 none, 1 nearest caller, 2 full stack (larger counts as 2)
};

inline constexpr std::int64_t kDefaultSplit = 10 * 1024 * 1024;
inline constexpr int kDefaultKeep = 10;

// Unsigned values written as zero-padded lower-case hexadecimal of their width.
struct Hex8 {
  std::uint8_t v;
};
struct Hex16 {
  std::uint16_t v;
};
struct Hex32 {
  std::uint32_t v;
};
struct Hex64 {
  std::uint64_t v;
};
// A machine address written as 16 hexadecimal digits.
struct Uintptr {
  std::uintptr_t v;
};
// Raw bytes held elsewhere (written as a hexadecimal dump).
struct Bytes {
  std::span<const std::uint8_t> data;
};

// ---------------------------------------------------------------------------------------------------------
// Attribute values as a record holds them: text, a list of lines, bytes, a reference rendered when the record
// is written, or an unrendered value (the odd name of a bad name/value list).

struct AttrValue;
struct Ref {
  const void* target;
  void (*render)(const void* target, AttrValue& out);
};
struct Unrendered {};

struct AttrValue {
  using Lines = std::vector<std::string>;
  using Data = std::vector<std::uint8_t>;
  std::variant<std::string, Lines, Data, Ref, Unrendered> value;

  const std::string* text() const { return std::get_if<std::string>(&value); }
  const Lines* lines() const { return std::get_if<Lines>(&value); }
  const Data* bytes() const { return std::get_if<Data>(&value); }
};

// Name to value, in insertion order; written sorted by name.
class Attrs {
 public:
  using Item = std::pair<std::string, AttrValue>;
  void Set(std::string_view name, AttrValue value);
  // The value stored under name, added (empty) when missing: for filling in place.
  AttrValue& Slot(std::string_view name);
  AttrValue* Find(std::string_view name);
  const AttrValue* Find(std::string_view name) const;
  bool Erase(std::string_view name);
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reserve(std::size_t n) { items_.reserve(n); }
  // Keeps the storage for the next record.
  void clear() { items_.clear(); }
  std::size_t capacity() const { return items_.capacity(); }
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<Item> items_;
};

namespace detail {
// A reader/writer lock for records: nearly always taken without contention, where it costs one atomic
// operation each way (a waiter sleeps on the word).
class RecordLock {
 public:
  void lock() {
    int seen = 0;
    while (!state_.compare_exchange_weak(seen, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
      if (seen != 0) state_.wait(seen, std::memory_order_relaxed);
      seen = 0;
    }
  }
  void unlock() {
    state_.store(0, std::memory_order_release);
    state_.notify_all();
  }
  void lock_shared() {
    int seen = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (seen < 0) {
        state_.wait(seen, std::memory_order_relaxed);
        seen = state_.load(std::memory_order_relaxed);
      } else if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
        return;
      }
    }
  }
  void unlock_shared() {
    if (state_.fetch_sub(1, std::memory_order_release) == 1) state_.notify_all();
  }

 private:
  std::atomic<int> state_{0};  // -1: a writer; n > 0: n readers
};
}  // namespace detail

// One record. Format/Flush take the read lock; Lock/Unlock take it for writing.
class LogItem {
 public:
  std::chrono::system_clock::time_point When;
  Attrs Attr;
  std::string Mesg;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  // Appends the block to out.
  void Format(std::string& out) const;
  // Writes the block to a file descriptor; a write error ends the block there and is returned.
  std::error_code Flush(int fd) const;

 private:
  mutable detail::RecordLock mu_;
};

// ---------------------------------------------------------------------------------------------------------
// Argument values. A Value only borrows what it was made from, so it lives for the duration of one call.

class Value;
namespace detail {
void render(const Value& v, AttrValue& out);
template <typename T>
void renderTarget(const void* target, AttrValue& out);
template <typename T>
void streamInto(std::ostream& os, const void* p) {
  os << *static_cast<const T*>(p);
}
void textOf(const std::error_code& ec, std::string& out);

template <typename T>
inline constexpr bool isDuration = false;
template <typename R, typename P>
inline constexpr bool isDuration<std::chrono::duration<R, P>> = true;
template <typename T>
inline constexpr bool isSysTime = false;
template <typename D>
inline constexpr bool isSysTime<std::chrono::time_point<std::chrono::system_clock, D>> = true;
// std::complex and its like, without pulling <complex> into every user of the logger.
template <typename T>
concept ComplexLike = !std::is_arithmetic_v<T> && requires(const T& c) {
  { c.real() } -> std::floating_point;
  { c.imag() } -> std::floating_point;
};
template <typename T>
inline constexpr bool isRefWrapper = false;
template <typename T>
inline constexpr bool isRefWrapper<std::reference_wrapper<T>> = true;

template <typename T>
concept CharLike = std::same_as<T, char>;
template <typename T>
concept IntegerLike = std::integral<T> && !std::same_as<T, bool> && !CharLike<T>;

// Types handled by a constructor of their own; everything else that can be streamed uses its stream form.
template <typename T>
concept Known =
    std::is_arithmetic_v<T> || std::is_pointer_v<T> || std::is_array_v<T> || std::is_null_pointer_v<T> ||
    std::convertible_to<const T&, std::string_view> || std::derived_from<T, std::exception> ||
    std::same_as<T, std::error_code> || isDuration<T> || isSysTime<T> || ComplexLike<T> || isRefWrapper<T> ||
    std::same_as<T, Hex8> || std::same_as<T, Hex16> || std::same_as<T, Hex32> || std::same_as<T, Hex64> ||
    std::same_as<T, Uintptr> || std::same_as<T, Bytes> || std::same_as<T, std::vector<std::uint8_t>> ||
    std::same_as<T, std::span<const std::uint8_t>> || std::same_as<T, Value>;
template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};
template <typename T>
concept StreamOnly = !Known<T> && Streamable<T>;
template <typename T>
concept PlainEnum = std::is_enum_v<T> && !Streamable<T>;
// What a pointer may point to: anything a value can be made of, except char (a char pointer is text).
template <typename T>
concept Followable = !CharLike<std::remove_cv_t<T>> && !std::is_void_v<T> && !std::is_function_v<T> &&
                     std::constructible_from<Value, const T&>;
}  // namespace detail

class Value {
 public:
  enum class Kind : std::uint8_t {
    kNil,
    kText,
    kInt,
    kUint,
    kFloat,
    kComplex,
    kBool,
    kTime,
    kDuration,
    kHex,
    kBytes,
    kRef,
    kCustom
  };

  Value(std::nullptr_t) : kind_(Kind::kNil) {}
  Value(const char* s) : kind_(s ? Kind::kText : Kind::kNil) {
    if (s) u_.text = {s, std::char_traits<char>::length(s)};
  }
  Value(std::string_view s) : kind_(Kind::kText) { u_.text = {s.data(), s.size()}; }
  Value(const std::string& s) : kind_(Kind::kText) { u_.text = {s.data(), s.size()}; }
  // A single character is text; int8_t and uint8_t are numbers.
  Value(const char& c) : kind_(Kind::kText) { u_.text = {&c, 1}; }
  Value(bool b) : kind_(Kind::kBool) { u_.b = b; }
  template <detail::IntegerLike T>
  Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      u_.i = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      u_.u = static_cast<std::uint64_t>(v);
    }
  }
  template <detail::PlainEnum E>
  Value(E e) : Value(static_cast<std::underlying_type_t<E>>(e)) {}
  Value(double d) : kind_(Kind::kFloat) { u_.f = d; }
  Value(float f) : Value(static_cast<double>(f)) {}
  Value(long double d) : Value(static_cast<double>(d)) {}
  template <detail::ComplexLike C>
  Value(const C& c) : kind_(Kind::kComplex) {
    u_.c = {static_cast<double>(c.real()), static_cast<double>(c.imag())};
  }
  template <typename D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> t) : kind_(Kind::kTime) {
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  template <typename R, typename P>
  Value(std::chrono::duration<R, P> d) : kind_(Kind::kDuration) {
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  Value(Hex8 h) : kind_(Kind::kHex), width_(2) { u_.u = h.v; }
  Value(Hex16 h) : kind_(Kind::kHex), width_(4) { u_.u = h.v; }
  Value(Hex32 h) : kind_(Kind::kHex), width_(8) { u_.u = h.v; }
  Value(Hex64 h) : kind_(Kind::kHex), width_(16) { u_.u = h.v; }
  Value(Uintptr p) : kind_(Kind::kHex), width_(2 * sizeof(std::uintptr_t)) { u_.u = p.v; }
  Value(Bytes b) : kind_(Kind::kBytes) { u_.bytes = {b.data.data(), b.data.size()}; }
  Value(std::span<const std::uint8_t> b) : Value(Bytes{b}) {}
  Value(const std::vector<std::uint8_t>& b) : Value(Bytes{b}) {}
  // An error is its text.
  Value(const std::exception& e) : Value(e.what()) {}
  Value(const std::error_code& ec) : kind_(Kind::kCustom) { u_.custom = {&ec, nullptr, &textOfErrorCode}; }
  // A pointer or reference is followed when the record is written; a null pointer shows as "<nil>".
  template <detail::Followable T>
  Value(T* p) : kind_(Kind::kRef) {
    u_.ref = {p, &detail::renderTarget<std::remove_cv_t<T>>};
  }
  template <typename T>
  Value(std::reference_wrapper<T> r) : Value(&r.get()) {}
  // Untyped pointers show the address, as a stream would.
  Value(const void* p) : kind_(Kind::kCustom) { u_.custom = {p, nullptr, nullptr}; }
  // Anything else that can be streamed shows its stream form.
  template <detail::StreamOnly T>
  Value(const T& v) : kind_(Kind::kCustom) {
    u_.custom = {&v, &detail::streamInto<T>, nullptr};
  }

  Kind kind() const { return kind_; }
  bool isText() const { return kind_ == Kind::kText; }
  std::string_view text() const { return {u_.text.p, u_.text.n}; }

 private:
  friend void detail::render(const Value& v, AttrValue& out);
  static void textOfErrorCode(const void* p, std::string& out) {
    detail::textOf(*static_cast<const std::error_code*>(p), out);
  }

  struct TextRef {
    const char* p;
    std::size_t n;
  };
  struct Pair {
    double re, im;
  };
  struct ByteRef {
    const std::uint8_t* p;
    std::size_t n;
  };
  struct Custom {
    const void* p;
    void (*stream)(std::ostream& os, const void* p);  // stream form
    void (*text)(const void* p, std::string& out);    // direct text form, preferred when set
  };
  union Store {
    TextRef text;
    std::int64_t i;
    std::uint64_t u;
    double f;
    Pair c;
    bool b;
    ByteRef bytes;
    Ref ref;
    Custom custom;
  };

  Kind kind_;
  std::uint8_t width_ = 0;
  Store u_{};
};

namespace detail {
template <typename T>
void renderTarget(const void* target, AttrValue& out) {
  if (!target) {
    out.value = std::string("<nil>");
    return;
  }
  render(Value(*static_cast<const T*>(target)), out);
}

// Makes and hands over one record: presets first, then the name/value arguments.
void emit(const Attrs* presets, std::string_view mesg, std::span<const Value> args);
// Reads name/value arguments into attributes (the record-making rules, without the message).
void readArgs(Attrs& attrs, std::span<const Value> args);
bool debugEnabled();
}  // namespace detail

// ---------------------------------------------------------------------------------------------------------
// Handlers: where finished records go.

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Emit(LogItem& item) = 0;
  // Hands what the handler still holds to the operating system.
  virtual void Flush() {}
};

// Writes every record to standard error (the base name is dropped).
class StderrHandler : public Handler {
 public:
  void Emit(LogItem& item) override;
};

// One open file per base name in a folder; a file that reaches the split size is renamed with a time stamp
// and handed to a housekeeping thread that compresses rotated files and keeps at most keep - 1 of them.
// Records are collected per file and written in large pieces: when kFileBuffer bytes are waiting, at most
// kFlushDelay after a record arrived (by a flusher thread), before a rotation, on Flush and Close, and
// when the process exits or terminates.
class FileHandler : public Handler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Called once after a permission failure has closed the handler; returns the handler that takes over
  // (records that still reach this one are passed on to it), or null.
  using Replace = std::function<std::shared_ptr<Handler>(FileHandler& failed)>;

  // clock names rotated files (the current time when empty).
  FileHandler(std::string dir, std::int64_t split, int keep, Clock clock = nullptr,
              Replace replace = nullptr);
  ~FileHandler() override;
  FileHandler(const FileHandler&) = delete;
  FileHandler& operator=(const FileHandler&) = delete;

  static constexpr std::size_t kFileBuffer = 64 * 1024;
  static constexpr std::chrono::milliseconds kFlushDelay{100};

  void Emit(LogItem& item) override;
  // Writes out every file's waiting records.
  void Flush() override;
  // Writes out what is waiting, closes the open files and ends the housekeeping thread once it has finished
  // what it was given.
  void Close();
  // Waits until every rotated file handed over so far has been dealt with.
  void WaitHousekeeping();
  const std::string& dir() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Installs the handler that receives all records from now on; returns the previous one. Other threads
// that logged keep their own reference to the handler they used until their next record (or their end),
// so a replaced handler may live on for a while; it receives nothing more.
std::shared_ptr<Handler> SetHandler(std::shared_ptr<Handler> handler);
std::shared_ptr<Handler> CurrentHandler();
// Writes out what the current handler still holds (a file handler collects records for a short while).
void Flush();

// On a fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) what the file handlers hold is written out
// before the process dies by that same signal, so the last records before a crash are kept. Best effort: the
// records are already formatted and go out with write(2); a handler whose lock another thread holds (for
// long) is skipped. Installs the handlers once; for a program's main.
void FlushOnFatalSignals();

// Sets up the handler, the debug flag and the call-stack level. Without a config: standard error, debug on.
// A folder that cannot be used raises act::Error, except a permission failure with debug off, which
// falls back to standard error.
void InitLogging(std::optional<LogConfig> config = std::nullopt);

// ---------------------------------------------------------------------------------------------------------
// Logging calls.

template <typename... A>
[[gnu::noinline]] void Log(std::string_view mesg, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    detail::emit(nullptr, mesg, {});
  } else {
    const Value vals[] = {Value(args)...};
    detail::emit(nullptr, mesg, vals);
  }
}

// Like Log, only while the debug flag is on.
template <typename... A>
[[gnu::noinline]] void Dbg(std::string_view mesg, const A&... args) {
  if (!detail::debugEnabled()) return;
  if constexpr (sizeof...(A) == 0) {
    detail::emit(nullptr, mesg, {});
  } else {
    const Value vals[] = {Value(args)...};
    detail::emit(nullptr, mesg, vals);
  }
}

// Options of NewLogger and NewWriter.
struct Option {
  Attrs attrs;
  std::optional<bool> debugMode;
};
Option WithBaseName(std::string_view name);
// Call-stack level for every record (preset as the `trace` attribute).
Option WithCallStack(int level);
template <typename... A>
Option WithAttrs(const A&... nameValuePairs) {
  Option o;
  if constexpr (sizeof...(A) > 0) {
    const Value vals[] = {Value(nameValuePairs)...};
    detail::readArgs(o.attrs, vals);
  }
  return o;
}
// A writer in debug mode records only while the debug flag is on.
Option WithWriterDebugMode(bool on);

// A logging function with preset attributes; arguments given at the call override the presets.
class Logger {
 public:
  explicit Logger(std::shared_ptr<const Attrs> presets) : presets_(std::move(presets)) {}

  template <typename... A>
  [[gnu::noinline]] void operator()(std::string_view mesg, const A&... args) const {
    if constexpr (sizeof...(A) == 0) {
      detail::emit(presets_.get(), mesg, {});
    } else {
      const Value vals[] = {Value(args)...};
      detail::emit(presets_.get(), mesg, vals);
    }
  }
  template <typename... A>
  [[gnu::noinline]] void Dbg(std::string_view mesg, const A&... args) const {
    if (!detail::debugEnabled()) return;
    (*this)(mesg, args...);
  }

 private:
  std::shared_ptr<const Attrs> presets_;
};

Logger NewLogger(std::initializer_list<Option> options);
template <typename... O>
Logger NewLogger(const O&... options) {
  return NewLogger({Option(options)...});
}

// Turns a text stream into records: each complete line becomes one record with the line as its message
// and a fresh copy of the presets; an unfinished line waits in the buffer. Callers are serialised.
class Writer {
 public:
  Writer(Attrs presets, bool debugMode) : presets_(std::move(presets)), debugMode_(debugMode) {}
  // Always reports every byte as written.
  std::size_t Write(std::string_view bytes);

 private:
  void line(std::string_view text);

  std::mutex mu_;
  std::string buf_;
  const Attrs presets_;
  const bool debugMode_;
};

std::shared_ptr<Writer> NewWriter(std::initializer_list<Option> options);
template <typename... O>
std::shared_ptr<Writer> NewWriter(const O&... options) {
  return NewWriter({Option(options)...});
}

// Makes a line writer without options the assertion helpers' log channel, so caught errors become records.
void InstallActChannel();

}  // namespace lum
