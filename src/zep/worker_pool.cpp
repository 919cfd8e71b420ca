#include "zep/worker_pool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace zep {

unsigned CoresInSet(const cpu_set_t* set, std::size_t bytes) {
  const int n = set ? CPU_COUNT_S(bytes, set) : 0;
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

unsigned AllowedCores() {
  // The kernel refuses a set smaller than its own CPU mask (EINVAL): grow until it fits.
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int err = errno;
    const unsigned n = rc == 0 ? CoresInSet(set, bytes) : 0;
    CPU_FREE(set);
    if (rc == 0) return n;
    if (err != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(Options options) : opts_(options), workers_(std::max(1, options.threads)) {
  opts_.threads = static_cast<int>(workers_.size());
  opts_.running = std::clamp(opts_.running, 1, opts_.threads);
  if (opts_.cores == 0) opts_.cores = std::max(1u, std::thread::hardware_concurrency());
  limit_ = opts_.running;
  threads_.reserve(workers_.size());
  for (auto& w : workers_) threads_.emplace_back([this, &w] { loop(w); });
  watcher_ = std::thread([this] { watch(); });
  // Every thread parks before the first job comes, so that only a woken one ever takes a job.
  std::unique_lock lock(mu_);
  parked_.wait(lock, [this] { return idle_.size() == workers_.size(); });
}

WorkerPool::~WorkerPool() {
  std::vector<Worker*> woken;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    while (!idle_.empty()) woken.push_back(wakeOne());
  }
  for (Worker* w : woken) w->cv.notify_one();
  watchCv_.notify_all();
  for (auto& t : threads_) t.join();
  watcher_.join();
}

bool WorkerPool::TryPost(std::function<void()> job) {
  Worker* woken = nullptr;
  bool watch = false;
  {
    std::lock_guard lock(mu_);
    if (stop_ || jobs_.size() >= opts_.queueLimit) return false;
    jobs_.push_back({std::move(job), now()});
    if (runningLocked() < limit_ && !idle_.empty()) {
      woken = wakeOne();
    } else if (!watching_) {
      // The job waits for a running thread; the watcher makes sure those threads are not all held up.
      watching_ = watch = true;
    }
  }
  // Signalled after the lock is let go: a thread woken while it is held would only block on it again.
  if (woken) woken->cv.notify_one();
  if (watch) watchCv_.notify_one();
  return true;
}

WorkerPool::Load WorkerPool::CurrentLoad() {
  std::lock_guard lock(mu_);
  Load l;
  l.queued = jobs_.size();
  for (const auto& w : workers_) l.busy += w.busy ? 1 : 0;
  l.running = std::max(0, l.busy - long_);
  l.limit = limit_;
  l.threads = static_cast<int>(workers_.size());
  return l;
}

WorkerPool::Worker* WorkerPool::wakeOne() {
  Worker* w = idle_.back();
  idle_.pop_back();
  ++active_;
  w->woken = true;
  return w;
}

bool WorkerPool::lateLocked(Clock::time_point now) const {
  return !jobs_.empty() && now - jobs_.front().queued > opts_.maxWait;
}

void WorkerPool::loop(Worker& w) {
  std::unique_lock lock(mu_);
  idle_.push_back(&w);
  parked_.notify_all();
  w.cv.wait(lock, [&w] { return w.woken; });
  bool justFinished = false;
  for (;;) {
    if (stop_ && jobs_.empty()) return;
    // A thread brought in goes back after its job once the others suffice again; while stopping, every thread
    // helps to empty the queue.
    bool surplus = justFinished && !stop_ && runningLocked() > limit_ && !lateLocked(now());
    justFinished = false;
    if (jobs_.empty() || surplus) {
      --active_;
      w.woken = false;
      idle_.push_back(&w);
      w.cv.wait(lock, [&w] { return w.woken; });
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    w.busy = true;
    w.busySince = now();
    lock.unlock();
    job.run();
    job.run = nullptr;  // whatever the job holds goes before the lock is taken again
    lock.lock();
    w.busy = false;
    // A long job stops being counted at once, not at the watcher's next look.
    if (w.counted) {
      w.counted = false;
      --long_;
    }
    justFinished = true;
  }
}

void WorkerPool::watch() {
  std::vector<Worker*> woken;
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (jobs_.empty() || !watching_) {
      watching_ = false;
      watchCv_.wait(lock, [this] { return stop_ || watching_; });
      sampledAt_ = {};  // a new spell: the cores' idle time is measured from its start
      continue;
    }
    watchCv_.wait_for(lock, opts_.tick);
    if (stop_ || jobs_.empty()) continue;
    auto now = this->now();
    adapt(lock, now);
    if (stop_ || jobs_.empty()) continue;
    long_ = 0;
    for (auto& w : workers_) {
      w.counted = w.busy && now - w.busySince > opts_.longJob;
      long_ += w.counted ? 1 : 0;
    }
    // Threads in long jobs are replaced; a late queue gets one more thread per look.
    std::size_t wanted = static_cast<std::size_t>(std::max(0, limit_ - runningLocked()));
    if (wanted == 0 && lateLocked(now)) wanted = 1;
    for (std::size_t i = 0; i < std::min(wanted, jobs_.size()) && !idle_.empty(); ++i) {
      woken.push_back(wakeOne());
    }
    if (!woken.empty()) {
      lock.unlock();
      for (Worker* w : woken) w->cv.notify_one();
      woken.clear();
      lock.lock();
    }
  }
}

void WorkerPool::adapt(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
  if (!opts_.idleSeconds) return;
  if (sampledAt_ != Clock::time_point{} && now - sampledAt_ < opts_.cpuWindow) return;
  // Only the watcher touches the readings; the pool's lock is not held over the file read.
  lock.unlock();
  const double idle = opts_.idleSeconds();
  lock.lock();
  const double before = sampledIdle_;
  const bool first = sampledAt_ == Clock::time_point{};
  const double span = std::chrono::duration<double>(now - sampledAt_).count();
  sampledAt_ = now;
  sampledIdle_ = idle;
  if (first || idle < 0 || before < 0 || span <= 0) return;
  const double idleCores = (idle - before) / span;
  // The idle time is the whole machine's. On many cores a few of them idle at any moment, a database on this
  // host among them, between statements: that is no sign of waiting, so the thresholds are shares of the cores
  // (on 15 cores with MariaDB beside it the limit grew to 60 at 2.5 idle cores and the device check served
  // 20.5k requests a second at a p99 of 15.6 ms; held at 15 it served 31k at 2.9 ms).
  const double cores = static_cast<double>(opts_.cores);
  if (idleCores >= std::max(0.5, cores / 4)) {
    // Jobs wait while a good share of the cores idles: the running threads wait for something else. Doubling
    // reaches a slow database's depth within a few windows (jobs of 2 ms off the CPU at 4,000 a second waited
    // 71 ms at most while it grew, 115 ms when it grew by half; a fixed 8 kept them waiting 75–82 ms in the
    // middle).
    limit_ = std::min(opts_.threads, limit_ * 2);
  } else if (idleCores < std::max(0.1, cores / 20) && limit_ > opts_.running) {
    // The cores are busy: more threads would only take turns on them.
    limit_ = std::max(opts_.running, limit_ * 3 / 4);
  }
}

double WorkerPool::MachineIdleSeconds() {
  // "cpu  user nice system idle iowait ...", in clock ticks.
  std::FILE* f = std::fopen("/proc/stat", "re");
  if (!f) return -1;
  unsigned long long user, nice, system, idle, iowait;
  const int got = std::fscanf(f, "cpu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle, &iowait);
  std::fclose(f);
  if (got != 5) return -1;
  static const long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<double>(idle + iowait) / static_cast<double>(ticks) : -1;
}

}  // namespace zep
