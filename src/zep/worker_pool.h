// The threads that run request handlers. Handlers may block (database, peers), so there are many threads, but
// only a few take jobs at once: on a busy machine a small set of hot threads beats dozens of threads trading the
// CPU back and forth. More threads join when the running ones stop finishing jobs (all of them waiting on slow
// calls) or when a job has waited too long, and leave again once the queue moves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zep {

class WorkerPool {
 public:
  struct Options {
    int threads = 64;          // at most this many jobs run at once
    int running = 8;           // threads that take jobs without a stall
    std::size_t queueLimit = 4096;
    std::chrono::milliseconds tick{5};      // how often a stall is looked for while jobs wait
    // A job waiting longer than this brings in another thread. Under plain overload waits grow too, and more
    // threads would only crowd the CPU, so this is well above the queueing of a busy machine.
    std::chrono::milliseconds maxWait{250};
  };

  explicit WorkerPool(Options options);
  // Runs the jobs still queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false when the queue is full or the pool is stopping.
  bool TryPost(std::function<void()> job);

 private:
  struct Job {
    std::function<void()> run;
    std::chrono::steady_clock::time_point queued;
  };
  struct Worker {
    std::condition_variable cv;
    bool woken = false;
  };

  void loop(Worker& w);
  void watch();
  void wakeOne();  // with mu_ held and idle_ not empty
  bool lateLocked() const;  // the first queued job has waited longer than maxWait

  Options opts_;
  std::mutex mu_;
  std::deque<Job> jobs_;
  std::vector<Worker*> idle_;  // most recently idle last: it is woken first, its cache is still warm
  int active_ = 0;             // threads not parked in idle_
  std::uint64_t finished_ = 0;
  bool watching_ = false;      // the watcher is ticking
  bool stop_ = false;
  std::condition_variable watchCv_;
  std::condition_variable parked_;
  std::vector<Worker> workers_;
  std::vector<std::thread> threads_;
  std::thread watcher_;
};

}  // namespace zep
