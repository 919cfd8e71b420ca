// A pause that a stop request ends early: for background loops owned by a std::jthread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace base {

// Sleeps for `d`, or until a stop is requested on `stop`; false when the stop came (at once or during the pause).
template <class Rep, class Period>
bool SleepUnlessStopped(const std::stop_token& stop, std::chrono::duration<Rep, Period> d) {
  std::mutex mu;
  std::condition_variable_any cv;  // woken by the stop request alone
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace base
