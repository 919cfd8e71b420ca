#include "act/act.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include <boost/stacktrace.hpp>

namespace act {
namespace {

std::atomic<int> gVerbosity{1};
std::mutex gChannelMu;
LogChannel gChannel;  // empty: standard error

using Stack = boost::stacktrace::stacktrace;

}  // namespace

CallTrace CallTrace::Capture(int skip) {
  CallTrace t;
  // Skip this function as well as the frames the caller asked to leave out.
  t.frames_ = std::make_shared<Stack>(static_cast<std::size_t>(skip) + 1, static_cast<std::size_t>(-1));
  return t;
}

bool CallTrace::empty() const { return !frames_ || static_cast<const Stack*>(frames_.get())->empty(); }

namespace {

// One libbacktrace state for the process: it reads the debug information once and keeps it, where a state per
// lookup (as Boost.Stacktrace makes) reads it again for every frame, which under a burst of failures took
// seconds and held every worker.
backtrace_state* symbols() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/0, nullptr, nullptr);
  return state;
}

struct FrameInfo {
  std::string file;
  std::string function;
  int line = 0;
};

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Resolved once per address, one lookup at a time (the state is not shared between threads, and dozens of
// threads resolving at once only fight over its allocator); the code's addresses are finite, so the table
// stays small.
const std::string& frameLine(std::uintptr_t address) {
  static std::mutex mu;
  static std::unordered_map<std::uintptr_t, std::string> resolved;
  std::lock_guard lock(mu);
  if (auto it = resolved.find(address); it != resolved.end()) return it->second;
  // Frames hold return addresses; one byte back lands inside the call, so the line is the caller's own.
  const std::uintptr_t pc = address - 1;
  FrameInfo info;
  if (backtrace_state* state = symbols()) {
    backtrace_pcinfo(
        state, pc,
        [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
          auto* i = static_cast<FrameInfo*>(data);
          if (!function) return 0;
          i->function = demangled(function);
          i->file = file ? file : "";
          i->line = line;
          return 1;  // the innermost (inlined) function names the line
        },
        [](void*, const char*, int) {}, &info);
    if (info.function.empty()) {
      backtrace_syminfo(
          state, pc,
          [](void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
            if (symbol) static_cast<FrameInfo*>(data)->function = demangled(symbol);
          },
          [](void*, const char*, int) {}, &info);
    }
  }
  std::string text;
  if (!info.function.empty()) {  // unresolved frames say nothing useful
    text = "(" + info.file + ":" + std::to_string(info.line) + ") " + info.function;
  }
  return resolved.emplace(address, std::move(text)).first->second;
}

}  // namespace

std::vector<std::string> CallTrace::Lines() const {
  std::vector<std::string> out;
  if (!frames_) return out;
  for (const auto& raw : *static_cast<const Stack*>(frames_.get())) {
    const std::string& line = frameLine(reinterpret_cast<std::uintptr_t>(raw.address()));
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

Error::Error(std::string message) : message_(std::move(message)), trace_(CallTrace::Capture(1)) {}
Error::Error(std::string message, CallTrace trace) : message_(std::move(message)), trace_(std::move(trace)) {}

std::vector<std::string> Trace() { return CallTrace::Capture(1).Lines(); }

void Assert(bool ok) {
  if (!ok) throw Error("assertion failed", CallTrace::Capture(1));
}
void Assert(bool ok, std::string message) {
  if (!ok) throw Error(std::move(message), CallTrace::Capture(1));
}
void Assert(const std::error_code& ec) {
  if (ec) throw Error(ec.message(), CallTrace::Capture(1));
}
void ensureFailed() { throw Error("ensure not ok", CallTrace::Capture(2)); }

void SetVerbosity(int level) { gVerbosity.store(level); }
int Verbosity() { return gVerbosity.load(); }

void SetLogChannel(LogChannel channel) {
  std::lock_guard lock(gChannelMu);
  gChannel = std::move(channel);
}

std::string Clip(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::string out(text.substr(0, max));
  out += "... [clipped, " + std::to_string(text.size()) + " bytes in all]";
  return out;
}

void Log(std::string_view whole) {
  constexpr std::size_t kMaxLine = 8 * 1024;
  std::string clipped;
  if (whole.size() > kMaxLine) clipped = Clip(whole, kMaxLine);
  std::string_view line = clipped.empty() ? whole : std::string_view(clipped);
  LogChannel ch;
  {
    std::lock_guard lock(gChannelMu);
    ch = gChannel;
  }
  if (ch) {
    ch(line);
    return;
  }
  std::string text(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

Error ToError(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(e.what(), CallTrace::Capture(2));
  } catch (...) {
    return Error("unknown failure", CallTrace::Capture(2));
  }
}

void Report(const Error& err) {
  std::string text = err.message();
  if (Verbosity() >= 2) {
    for (const auto& frame : err.trace().Lines()) text += "\n- " + frame;
  }
  Log(text);
}

}  // namespace act
