// What reaches the assertion helpers' log channel (act::Log, act::Report) while a capture lives, for tests
// that check what is logged. Lines may come from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "act/act.h"

namespace act::testing {

class LogCapture {
 public:
  LogCapture() {
    act::SetLogChannel([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { act::SetLogChannel(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every line so far, each ended by a line feed.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string text;
    for (const auto& l : lines_) text.append(l).append("\n");
    return text;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace act::testing
