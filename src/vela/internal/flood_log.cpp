#include "vela/internal/flood_log.h"

#include <algorithm>

#include "sqo/sqo.h"

namespace vela::internal {

FloodLog::FloodLog(std::function<void(const std::string&)> write, Clock::duration window,
                   std::function<Clock::time_point()> now)
    : write_(std::move(write)), window_(window), now_(std::move(now)) {}

void FloodLog::Note(const std::string& kind, const std::string& text) {
  std::string line;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
      if (kinds_.size() >= kMaxKinds) kinds_.clear();
      kinds_.emplace(kind, Kind{now, 0});
      line = text;
    } else if (now - it->second.last < window_) {
      ++it->second.held;
      return;
    } else {
      line = text;
      if (it->second.held > 0)
        line += " (" + std::to_string(it->second.held) + " more like it since the last line)";
      it->second = Kind{now, 0};
    }
  }
  write_(line);  // outside the lock: the writer may block on its file
}

std::optional<std::string> FloodKind(std::exception_ptr ep) {
  if (!ep) return std::nullopt;
  try {
    std::rethrow_exception(ep);
  } catch (const sqo::DbError& e) {
    static constexpr unsigned kFlooding[] = {
        1040,        // too many connections; also the pool refusing callers over its share
        1203,        // the account's connection limit
        1205,        // lock wait timeout
        1969,        // MariaDB statement time limit
        2002, 2003,  // cannot connect
        2006, 2013,  // server gone, connection lost (read time-outs among them)
        3024,        // MySQL statement time limit
    };
    if (std::find(std::begin(kFlooding), std::end(kFlooding), e.Code()) != std::end(kFlooding)) {
      return "db:" + std::to_string(e.Code());
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace vela::internal
