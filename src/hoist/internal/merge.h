// The merger of the upload handler: one task that joins the chunks of a finished upload into its file in the
// store, one merge at a time in arrival order, each requester waiting for its answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "hoist/hoist.h"
#include "hoist/internal/outcome.h"

namespace hoist::internal {

struct MergeJob {
  std::filesystem::path store, work;
  std::string name;
  std::int64_t limit = 0;
  bool verify = false;
  std::int64_t cnt = 1;
  std::promise<Outcome> done;
};

// Joins the job's chunks now, on the caller's thread. stop: when it is set, the merge ends before its next
// chunk and removes its partial file. guardOf: when set, the merge runs only in the process that holds the
// upload's guard; held elsewhere, it is done here and the request waits for the other process's file.
Outcome Merge(const MergeJob& j, const std::atomic<bool>& stop, const MergeGuardFunc& guardOf = {});

class Merger {
 public:
  Merger();
  ~Merger();
  Merger(const Merger&) = delete;
  Merger& operator=(const Merger&) = delete;

  // Set before the first merge is asked for.
  void Guard(MergeGuardFunc guard) { guard_ = std::move(guard); }
  bool Guarded() const { return static_cast<bool>(guard_); }
  // Queues the job and waits for its answer; a failed merge's cause is in the answer, for the log.
  Outcome Run(MergeJob& job);
  // Stops taking merges and waits until none is queued or running; false when that did not happen in time.
  bool Stop(std::chrono::milliseconds wait);

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  bool busy_ = false;
  bool quit_ = false;
  std::atomic<bool> stop_{false};
  std::deque<MergeJob*> queue_;
  MergeGuardFunc guard_;
  std::thread thread_;  // last: starts once the members it uses exist
};

}  // namespace hoist::internal
