#include "zep/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include <sched.h>

namespace zep {
namespace {

using namespace std::chrono_literals;

// Holds jobs until opened. Declared after the pool, so that a failed assertion opens it before the pool joins
// its threads instead of hanging there.
class Gate {
 public:
  ~Gate() { Open(); }
  void Open() {
    if (!open_.exchange(true)) promise_.set_value();
  }
  std::shared_future<void> Future() const { return future_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::atomic<bool> open_{false};
};

// Keeps the CPU busy, as a short request would.
void spinFor(std::chrono::microseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Raises peak to n when n is higher.
void notePeak(std::atomic<int>& peak, int n) {
  int p = peak.load();
  while (n > p && !peak.compare_exchange_weak(p, n)) {
  }
}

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
  Gate release;
  std::shared_future<void> gate = release.Future();
  std::atomic<int> inside{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.TryPost([&, gate] {
      ++inside;
      gate.wait();
    }));
  }
  EXPECT_TRUE(eventually([&] { return inside.load() == 6; })) << inside.load() << " of 6 jobs started";
}

TEST(WorkerPool, ALongJobStopsCountingAsRunning) {
  WorkerPool::Options o;
  o.threads = 3;
  o.running = 1;
  o.tick = 2ms;
  o.longJob = 20ms;
  o.maxWait = 60s;  // only the long job may bring a thread in
  WorkerPool pool(o);
  Gate release;
  std::promise<void> started;
  ASSERT_TRUE(pool.TryPost([&started, gate = release.Future()] {
    started.set_value();
    gate.wait();
  }));
  started.get_future().wait();
  // The only running thread is held by the long job; short jobs must still flow at full speed, not one per look.
  constexpr int kShort = 400;
  std::atomic<int> done{0};
  for (int i = 0; i < kShort; ++i) {
    ASSERT_TRUE(pool.TryPost([&] {
      spinFor(200us);
      ++done;
    }));
  }
  EXPECT_TRUE(eventually([&] { return done.load() == kShort; }, 1000ms)) << done.load() << " of " << kShort;
}

TEST(WorkerPool, ThreadsBroughtInForAStallLeaveOnceItClears) {
  WorkerPool::Options o;
  o.threads = 8;
  o.running = 2;
  o.tick = 2ms;
  o.maxWait = 60s;
  constexpr int kStuck = 6, kShort = 3000;
  std::atomic<int> stuck{0}, now{0}, latePeak{0}, done{0};
  {
    WorkerPool pool(o);
    Gate release;
    std::shared_future<void> gate = release.Future();
    for (int i = 0; i < kStuck; ++i) {
      ASSERT_TRUE(pool.TryPost([&, gate] {
        ++stuck;
        gate.wait();
      }));
    }
    ASSERT_TRUE(eventually([&] { return stuck.load() == kStuck; }));
    // Queued behind the stall; once it clears, the second half must run on no more than the running threads.
    for (int i = 0; i < kShort; ++i) {
      ASSERT_TRUE(pool.TryPost([&] {
        int n = ++now;
        if (done.load() > kShort / 2) {
          notePeak(latePeak, n);
        }
        spinFor(20us);
        --now;
        ++done;
      }));
    }
    release.Open();
    EXPECT_TRUE(eventually([&] { return done.load() == kShort; }));
  }
  EXPECT_LE(latePeak.load(), 2);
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
        notePeak(peak, n);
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
        notePeak(peak, n);
        spinFor(20us);
        --now;
        ++done;
      }));
    }
    EXPECT_TRUE(eventually([&] { return done.load() == kJobs; }));
  }
  EXPECT_LE(peak.load(), 2);
  EXPECT_GE(peak.load(), 1);
}

// A stand-in for the machine's clock and idle-time counter that move only when the test steps them, and that
// count the pool's readings of the idle time, so that a test knows when the pool has looked.
class FakeCores {
 public:
  std::function<std::chrono::steady_clock::time_point()> Clock() {
    return [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
  }
  std::function<double()> Source() {
    return [this] {
      std::lock_guard lock(mu_);
      ++readings_;
      return idle_;
    };
  }
  // Time passes by d while `cores` cores idle.
  void Step(std::chrono::milliseconds d, double cores) {
    std::lock_guard lock(mu_);
    now_ += d;
    idle_ += cores * std::chrono::duration<double>(d).count();
  }
  int Readings() {
    std::lock_guard lock(mu_);
    return readings_;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  double idle_ = 0;
  int readings_ = 0;
};

// Jobs that wait without using the CPU, as for a database on another host: while the cores idle, more than
// the running threads take them; once the cores are busy, the limit comes back to the running threads. On
// many cores, a few idle ones are no sign of waiting: the limit stays. The pool's clock and idle counter are
// the test's, stepped one window at a time, and each step waits for the pool's reading of it; the limit after
// each step is therefore exact, whatever the machine's load.
TEST(WorkerPool, IdleCoresLetWaitingJobsRunOnMoreThreads) {
  struct Case {
    const char* name;
    bool measured;
    unsigned machineCores;
    double idleCores;
    std::size_t idleWindows;  // the first windows have idleCores idle, the later ones none
    std::vector<int> limits;  // the limit after each window
  };
  const Case kCases[] = {
      {"no idle measure", false, 2, 2.0, 3, {2, 2, 2}},
      {"2 cores, both idle", true, 2, 2.0, 4, {4, 8, 12, 12, 9, 6, 4, 3, 2, 2}},
      {"16 cores, 2 idle", true, 16, 2.0, 3, {2, 2, 2}},
      {"16 cores, 8 idle", true, 16, 8.0, 3, {4, 8, 12, 9, 6, 4, 3, 2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeCores cores;
    WorkerPool::Options o;
    o.threads = 12;
    o.running = 2;
    o.tick = 1ms;
    o.cpuWindow = 10ms;
    o.longJob = 60s;  // neither long jobs nor late ones may bring threads in here
    o.maxWait = 60s;
    o.cores = c.machineCores;
    o.clock = cores.Clock();
    if (c.measured) o.idleSeconds = cores.Source();
    std::atomic<int> started{0};
    WorkerPool pool(o);
    Gate release;
    std::shared_future<void> gate = release.Future();
    // More jobs than threads, each waiting off the CPU until released: the queue never empties while the test
    // steps, so the pool keeps looking at the cores.
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(pool.TryPost([&started, gate] {
        ++started;
        gate.wait();
      }));
    }
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }, 60s));
    // The first reading of a spell of waiting jobs is where its idle time is measured from.
    if (c.measured) ASSERT_TRUE(eventually([&] { return cores.Readings() == 1; }, 60s));
    for (std::size_t i = 0; i < c.limits.size(); ++i) {
      const bool idle = i < c.idleWindows;
      SCOPED_TRACE("window " + std::to_string(i + 1) + (idle ? " idle" : " busy"));
      const int before = cores.Readings();
      cores.Step(o.cpuWindow, idle ? c.idleCores : 0.0);
      if (c.measured) ASSERT_TRUE(eventually([&] { return cores.Readings() == before + 1; }, 60s));
      ASSERT_TRUE(eventually([&] { return pool.CurrentLoad().limit == c.limits[i]; }, 60s))
          << pool.CurrentLoad().limit;
      // A limit above the running threads is taken up by waiting jobs at once.
      if (idle) EXPECT_TRUE(eventually([&] { return started.load() == c.limits[i]; }, 60s)) << started.load();
    }
    // One more window, busy, and its reading: the decision of the last step above is made by now.
    const int before = cores.Readings();
    cores.Step(o.cpuWindow, 0.0);
    if (c.measured) ASSERT_TRUE(eventually([&] { return cores.Readings() == before + 1; }, 60s));
    EXPECT_EQ(pool.CurrentLoad().limit, 2);
    // Without growth nothing past the running two ever started.
    if (c.limits.front() == 2) EXPECT_EQ(started.load(), 2);
    release.Open();
  }
}

TEST(AllowedCores, CountsTheCoresOfAGivenSet) {
  struct Case {
    std::vector<int> cpus;
    unsigned want;
  };
  const Case cases[] = {
      {{}, 1},            // an empty set still runs on something
      {{0}, 1},
      {{0, 3, 5}, 3},     // gaps count for nothing
      {{1500}, 1},        // past the fixed cpu_set_t
      {{2, 7, 1023, 1024, 2047}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpus.size());
    cpu_set_t* set = CPU_ALLOC(2048);
    const std::size_t bytes = CPU_ALLOC_SIZE(2048);
    CPU_ZERO_S(bytes, set);
    for (int cpu : c.cpus) CPU_SET_S(cpu, bytes, set);
    EXPECT_EQ(CoresInSet(set, bytes), c.want);
    CPU_FREE(set);
  }
  EXPECT_EQ(CoresInSet(nullptr, 0), 1u);
}

// The first `n` cores of this thread's affinity, or fewer where it has fewer; empty where it cannot be read.
std::vector<int> FirstAllowedCpus(unsigned n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < n; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Runs `fn` on a thread whose affinity is `cpus` (threads it starts inherit it); false where it cannot be set.
bool OnCpus(const std::vector<int>& cpus, const std::function<void()>& fn) {
  bool ok = false;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return;
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

TEST(AllowedCores, FollowsTheAffinityNotTheMachine) {
  for (unsigned n : {1u, 2u}) {
    const std::vector<int> cpus = FirstAllowedCpus(n);
    if (cpus.size() < n) continue;
    unsigned seen = 0;
    ASSERT_TRUE(OnCpus(cpus, [&] { seen = AllowedCores(); }));
    EXPECT_EQ(seen, n);
  }
}

TEST(WorkerPool, MachineIdleTimeIsReadAndNeverGoesBack) {
  const double first = WorkerPool::MachineIdleSeconds();
  ASSERT_GE(first, 0) << "/proc/stat not read";
  std::this_thread::sleep_for(30ms);
  EXPECT_GE(WorkerPool::MachineIdleSeconds(), first);
}

TEST(WorkerPool, AFullQueueRefusesAndStoppingRunsWhatIsQueued) {
  WorkerPool::Options o;
  o.threads = 1;
  o.running = 1;
  o.queueLimit = 2;
  std::promise<void> started;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(o);
    Gate release;
    ASSERT_TRUE(pool.TryPost([&, gate = release.Future()] {
      started.set_value();
      gate.wait();
    }));
    started.get_future().wait();
    EXPECT_TRUE(pool.TryPost([&] { ++ran; }));
    EXPECT_TRUE(pool.TryPost([&] { ++ran; }));
    EXPECT_FALSE(pool.TryPost([&] { ++ran; }));
    release.Open();
  }
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace zep
