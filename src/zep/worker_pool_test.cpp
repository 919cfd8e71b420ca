#include "zep/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace zep {
namespace {

using namespace std::chrono_literals;

// Waits up to the limit for the condition.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPool, ThreadsJoinWhenTheRunningOnesAreAllStuck) {
  WorkerPool::Options o;
  o.threads = 6;
  o.running = 2;
  o.maxWait = 60s;  // only the missing progress may bring threads in
  WorkerPool pool(o);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> inside{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.TryPost([&, gate] {
      ++inside;
      gate.wait();
    }));
  }
  EXPECT_TRUE(eventually([&] { return inside.load() == 6; })) << inside.load() << " of 6 jobs started";
  release.set_value();
}

TEST(WorkerPool, JobsWaitingTooLongBringInMoreThreads) {
  WorkerPool::Options o;
  o.threads = 4;
  o.running = 1;
  o.tick = 5ms;
  o.maxWait = 20ms;
  // Jobs keep finishing, so progress never stops, but one thread would need 200 ms for the backlog.
  std::atomic<int> now{0}, peak{0}, done{0};
  {
    WorkerPool pool(o);
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(pool.TryPost([&] {
        int n = ++now;
        int p = peak.load();
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        std::this_thread::sleep_for(500us);
        --now;
        ++done;
      }));
    }
    // Stopping wakes every thread, so the count is taken before the pool goes.
    EXPECT_TRUE(eventually([&] { return done.load() == 200; }));
  }
  EXPECT_GE(peak.load(), 2);
}

TEST(WorkerPool, ShortJobsRunOnNoMoreThanTheRunningThreads) {
  WorkerPool::Options o;
  o.threads = 16;
  o.running = 2;
  o.tick = 10s;  // no stall look-ups during the test
  o.maxWait = 10s;
  constexpr int kJobs = 2000;
  std::atomic<int> now{0}, peak{0}, done{0};
  {
    WorkerPool pool(o);
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(pool.TryPost([&] {
        int n = ++now;
        int p = peak.load();
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        auto until = std::chrono::steady_clock::now() + 20us;
        while (std::chrono::steady_clock::now() < until) {
        }
        --now;
        ++done;
      }));
    }
    EXPECT_TRUE(eventually([&] { return done.load() == kJobs; }));
  }
  EXPECT_LE(peak.load(), 2);
  EXPECT_GE(peak.load(), 1);
}

TEST(WorkerPool, AFullQueueRefusesAndStoppingRunsWhatIsQueued) {
  WorkerPool::Options o;
  o.threads = 1;
  o.running = 1;
  o.queueLimit = 2;
  std::promise<void> release;
  std::promise<void> started;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(o);
    ASSERT_TRUE(pool.TryPost([&, gate = release.get_future().share()] {
      started.set_value();
      gate.wait();
    }));
    started.get_future().wait();
    EXPECT_TRUE(pool.TryPost([&] { ++ran; }));
    EXPECT_TRUE(pool.TryPost([&] { ++ran; }));
    EXPECT_FALSE(pool.TryPost([&] { ++ran; }));
    release.set_value();
  }
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace zep
