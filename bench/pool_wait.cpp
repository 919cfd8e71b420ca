// The handler pool under jobs that wait off the CPU, as for a database on another host: a steady stream of jobs
// that each sleep for a round trip, more than the running threads can take one after the other. Prints how long
// jobs waited in the queue, with the running limit following the machine's idle cores and with it fixed.
//
//   pool_wait RUNNING RATE ROUND_TRIP_US SECONDS [fixed]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zep/worker_pool.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: pool_wait RUNNING RATE ROUND_TRIP_US SECONDS [fixed]\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const bool fixed = argc > 5 && std::string(argv[5]) == "fixed";
  zep::WorkerPool::Options o;
  o.running = std::max(1, std::atoi(argv[1]));
  const auto gap = std::chrono::nanoseconds(1'000'000'000LL / std::max(1, std::atoi(argv[2])));
  const auto roundTrip = std::chrono::microseconds(std::max(1, std::atoi(argv[3])));
  const auto length = std::chrono::seconds(std::max(1, std::atoi(argv[4])));
  if (!fixed) o.idleSeconds = zep::WorkerPool::MachineIdleSeconds;

  std::mutex mu;
  std::vector<double> waits;
  std::atomic<long> done{0};
  long posted = 0;
  int limit = 0;
  {
    zep::WorkerPool pool(o);
    const auto end = Clock::now() + length;
    for (auto next = Clock::now(); Clock::now() < end; next += gap) {
      const auto at = Clock::now();
      bool queued = pool.TryPost([&, at] {
        const double waited = std::chrono::duration<double, std::milli>(Clock::now() - at).count();
        std::this_thread::sleep_for(roundTrip);
        std::lock_guard lock(mu);
        waits.push_back(waited);
        ++done;
      });
      if (queued) ++posted;
      std::this_thread::sleep_until(next + gap);
    }
    while (done.load() < posted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    limit = pool.CurrentLoad().limit;
  }
  if (waits.empty()) return 1;
  std::sort(waits.begin(), waits.end());
  std::printf("%s limit (from %d): %ld jobs, queue wait p50 %.1f ms, p99 %.1f ms, max %.1f ms; limit at the end %d\n",
              fixed ? "fixed" : "adaptive", o.running, posted, waits[waits.size() / 2],
              waits[waits.size() * 99 / 100], waits.back(), limit);
  return 0;
}
