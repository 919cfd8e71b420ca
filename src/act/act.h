// Assertion helpers: failures are raised as act::Error (which remembers where it was raised) and caught
// at a few boundaries by Catch, which writes them to the log channel.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace act {

// Raw call trace captured cheaply; resolved to text only when someone asks for it.
class CallTrace {
 public:
  // Captures the caller's stack, leaving out `skip` frames above the caller.
  static CallTrace Capture(int skip = 0);
  // Frames written "(%s:%d) %s": source file, line, function.
  std::vector<std::string> Lines() const;
  bool empty() const;

 private:
  std::shared_ptr<const void> frames_;  // boost::stacktrace::stacktrace behind an opaque handle
};

// The error type of the project: a message and the call trace of the place that raised it.
class Error : public std::exception {
 public:
  explicit Error(std::string message);
  Error(std::string message, CallTrace trace);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const CallTrace& trace() const { return trace_; }

 private:
  std::string message_;
  CallTrace trace_;
};

// The call trace of the caller as lines "(%s:%d) %s".
std::vector<std::string> Trace();

// Raises Error("assertion failed") or Error(message) when ok is false.
void Assert(bool ok);
void Assert(bool ok, std::string message);
// Raises the error's text when ec holds an error.
void Assert(const std::error_code& ec);

// Ensure(v..., ok): returns the values before the final flag, raising "ensure not ok" when the flag is false.
[[noreturn]] void ensureFailed();
template <typename T>
T Ensure(T value, bool ok) {
  if (!ok) ensureFailed();
  return value;
}
template <typename T>
T Ensure(T value, const std::error_code& ec) {
  Assert(ec);
  return value;
}

// Verbosity of Catch: 1 writes the error text, 2 also writes one line "- %s" per call-trace frame.
void SetVerbosity(int level);
int Verbosity();

// Text from outside (a request, a peer, a stored value) cut to at most max bytes for the log, followed by a
// marker with its full length: one request must not be able to fill the log.
std::string Clip(std::string_view text, std::size_t max = 1024);

// The log channel: standard error until someone (the logger) installs a line writer. Lines longer than 8 KiB
// are clipped.
using LogChannel = std::function<void(std::string_view line)>;
void SetLogChannel(LogChannel channel);
// Writes one line to the log channel.
void Log(std::string_view line);

// Turns the exception in flight (or any exception_ptr) into an Error, keeping an Error's own trace.
Error ToError(std::exception_ptr ep);
// Writes an error to the log channel at the current verbosity.
void Report(const Error& err);

// Runs body; a failure raised inside is stopped, written to the log channel and returned.
template <typename F>
std::optional<Error> Catch(F&& body) {
  try {
    std::forward<F>(body)();
    return std::nullopt;
  } catch (...) {
    Error err = ToError(std::current_exception());
    Report(err);
    return err;
  }
}

}  // namespace act
