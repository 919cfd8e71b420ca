// Failures that come in floods (a database refusing callers under overload, say) written as one line per kind
// and second with a count, instead of a line and a call trace for every request that met them.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vela::internal {

class FloodLog {
 public:
  using Clock = std::chrono::steady_clock;

  // write receives each line; now is the clock (a test's own, or the steady clock).
  explicit FloodLog(std::function<void(const std::string&)> write,
                    Clock::duration window = std::chrono::seconds(1),
                    std::function<Clock::time_point()> now = Clock::now);

  // Writes text at once when its kind has had no line for a window; otherwise counts it, and the next line of
  // the kind says how many were left unwritten since the one before.
  void Note(const std::string& kind, const std::string& text);

 private:
  struct Kind {
    Clock::time_point last;
    std::int64_t held = 0;
  };
  // Kinds come from a fixed set of codes; a bound keeps a stray caller from growing the map without end.
  static constexpr std::size_t kMaxKinds = 64;

  std::function<void(const std::string&)> write_;
  Clock::duration window_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Kind> kinds_;
};

// The kind of a failure that floods under overload, for the exception being handled (ep): a database that
// refuses or drops callers, is out of connections, times out a lock wait or a statement. Empty for every
// other failure, which keeps its full report.
std::optional<std::string> FloodKind(std::exception_ptr ep);

}  // namespace vela::internal
