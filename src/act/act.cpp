#include "act/act.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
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

std::vector<std::string> CallTrace::Lines() const {
  std::vector<std::string> out;
  if (!frames_) return out;
  for (const auto& raw : *static_cast<const Stack*>(frames_.get())) {
    // Frames hold return addresses; one byte back lands inside the call, so the line is the caller's own.
    boost::stacktrace::frame f(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(
        reinterpret_cast<std::uintptr_t>(raw.address()) - 1));
    std::string name = f.name();
    if (name.empty()) continue;  // unresolved frames say nothing useful
    std::string file = f.source_file();
    char line[32];
    std::snprintf(line, sizeof line, "%zu", f.source_line());
    out.push_back("(" + file + ":" + line + ") " + name);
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

void Log(std::string_view line) {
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
