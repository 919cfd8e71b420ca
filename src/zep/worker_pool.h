// The threads that run request handlers. Handlers may block (database, peers), so there are many threads, but
// only a few take jobs at once: on a busy machine a small set of hot threads beats dozens of threads trading the
// CPU back and forth. A job that runs long (a slow peer, a large transfer) stops counting against that few, so
// another thread takes its place; a job that has waited too long brings in a thread as well. While jobs wait and
// the machine's cores sit idle, the running threads are waiting for something other than the CPU (a database on
// another host), so more of them may run; once the cores are busy again, the number comes back. Threads brought
// in go back once they are no longer needed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>

namespace zep {

// The cores this process may run on: its CPU affinity as sched_getaffinity reports it (a container's or a
// taskset's limit), the machine's core count where that cannot be read; never 0. Thread counts that should
// follow the CPU follow this, not the machine's total.
unsigned AllowedCores();
// The cores named in a CPU set of `bytes` bytes, as sched_getaffinity fills it; at least 1.
unsigned CoresInSet(const cpu_set_t* set, std::size_t bytes);

class WorkerPool {
 public:
  struct Options {
    int threads = 64;  // at most this many jobs run at once
    int running = 8;   // jobs that run at once while none of them runs long
    std::size_t queueLimit = 4096;
    std::chrono::milliseconds tick{5};      // how often long jobs and late ones are looked for while jobs wait
    std::chrono::milliseconds longJob{25};  // a job running longer than this no longer counts as running
    // A job waiting longer than this brings in another thread. Under plain overload waits grow too, and more
    // threads would only crowd the CPU, so this is well above the queueing of a busy machine.
    std::chrono::milliseconds maxWait{250};
    // The machine's idle CPU time so far, in core-seconds (negative: unknown). Read while jobs wait, at most
    // once per cpuWindow; null: the number of running threads stays `running`.
    std::function<double()> idleSeconds;
    std::chrono::milliseconds cpuWindow{50};
    // The machine's cores, which the idle time is judged against; 0: as many as the machine reports.
    unsigned cores = 0;
    // The time the pool judges waits, long jobs and idle spans by; null: the steady clock. A test gives its
    // own so that the pool's decisions follow the steps it takes rather than the machine's speed.
    std::function<std::chrono::steady_clock::time_point()> clock;
  };

  // Idle time of all cores from /proc/stat (idle and iowait), in core-seconds; -1 where it cannot be read.
  static double MachineIdleSeconds();

  explicit WorkerPool(Options options);
  // Runs the jobs still queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false when the queue is full or the pool is stopping.
  bool TryPost(std::function<void()> job);

  // A look at the pool for the metrics page (takes the pool's lock).
  struct Load {
    std::size_t queued = 0;  // jobs waiting for a thread
    int busy = 0;            // threads running a job
    int running = 0;         // of those, the ones that count against the limit (not in a long job)
    int limit = 0;           // how many may run at once now: `running`, or more while the cores sit idle
    int threads = 0;
  };
  Load CurrentLoad();

 private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    std::function<void()> run;
    Clock::time_point queued;
  };
  struct Worker {
    std::condition_variable cv;
    bool woken = false;
    bool busy = false;
    bool counted = false;  // counted in long_
    Clock::time_point busySince;
  };

  Clock::time_point now() const { return opts_.clock ? opts_.clock() : Clock::now(); }
  void loop(Worker& w);
  void watch();
  // With mu_ held and idle_ not empty: marks the most recently idle thread woken. The caller signals its cv
  // once the lock is let go.
  Worker* wakeOne();
  bool lateLocked(Clock::time_point now) const;  // the first queued job has waited longer than maxWait
  int runningLocked() const { return active_ - long_; }
  // Moves limit_ by the cores' idle time while jobs wait; called by the watcher with the lock held.
  void adapt(std::unique_lock<std::mutex>& lock, Clock::time_point now);

  Options opts_;
  std::mutex mu_;
  std::deque<Job> jobs_;
  std::vector<Worker*> idle_;  // most recently idle last: it is woken first, its cache is still warm
  int active_ = 0;             // threads not parked in idle_
  int long_ = 0;               // of those, threads in a long job (as of the watcher's last look)
  int limit_ = 0;              // running threads allowed now, from opts_.running up to the pool's size
  Clock::time_point sampledAt_{};  // the last idle-time reading of this spell of waiting jobs (epoch: none)
  double sampledIdle_ = -1;
  bool watching_ = false;      // the watcher is ticking
  bool stop_ = false;
  std::condition_variable watchCv_;
  std::condition_variable parked_;
  std::vector<Worker> workers_;
  std::vector<std::thread> threads_;
  std::thread watcher_;
};

}  // namespace zep
