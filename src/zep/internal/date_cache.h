// The Date field's text, formatted again only when the second turns: a response takes it from here rather than
// formatting the time each time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "zep/http.h"

namespace zep::internal {

class DateCache {
 public:
  // The text for `now`; valid until the next call.
  std::string_view At(std::chrono::system_clock::time_point now) {
    // Floored, not truncated: the half second before the epoch belongs to the second before it.
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    if (!known_ || second != second_) {
      text_ = HttpDate(second);
      second_ = second;
      known_ = true;
    }
    return text_;
  }

 private:
  bool known_ = false;
  std::chrono::sys_seconds second_{};
  std::string text_;
};

}  // namespace zep::internal
