// What reaches the assertion helpers' log channel (act::Log, act::Report) while a capture lives, for tests
// that check what is logged. Lines may come from any thread, and act::Log calls a channel it copied after
// letting go of its lock, so the channel shares what it writes to rather than pointing into the capture: a line
// logged just as the capture ends lands in storage that is still alive.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "act/act.h"

namespace act::testing {

class LogCapture {
 public:
  LogCapture() {
    act::SetLogChannel([held = held_](std::string_view line) {
      std::lock_guard lock(held->mu);
      held->lines.emplace_back(line);
    });
  }
  ~LogCapture() { act::SetLogChannel(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(held_->mu);
    return held_->lines;
  }
  // Every line so far, each ended by a line feed.
  std::string Text() const {
    std::lock_guard lock(held_->mu);
    std::string text;
    for (const auto& l : held_->lines) text.append(l).append("\n");
    return text;
  }
  void Clear() {
    std::lock_guard lock(held_->mu);
    held_->lines.clear();
  }

 private:
  struct Held {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

}  // namespace act::testing
