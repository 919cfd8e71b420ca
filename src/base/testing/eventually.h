// Waiting in tests for something another thread or process does, by polling: the limit is a safety net that
// keeps a broken build from hanging, never a measure of speed.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace base::testing {

// Polls cond every `every` until it holds; false when it still does not once `within` has passed.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds within,
                       std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace base::testing
