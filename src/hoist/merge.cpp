#include "hoist/internal/merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>

#include "act/act.h"
#include "hoist/hoist.h"
#include "hoist/internal/chunks.h"
#include "zep/metrics.h"

namespace hoist::internal {

namespace {

zep::metrics::Counter gMerges("upload_merges_total", "Uploads joined into their finished file.");
zep::metrics::Counter gMergeFailures("upload_merge_failures_total", "Merges that failed or were abandoned.");

// The name of one upload's merge across processes: its work folder (the uploader's), file name and chunk count.
std::string mergeKey(const MergeJob& j) {
  return "merge:" + KeyFolder(j.work.filename().string() + "/" + j.name + "/" + std::to_string(j.cnt));
}

}  // namespace

Outcome Merge(const MergeJob& j, const std::atomic<bool>& stop, const MergeGuardFunc& guardOf) {
  std::unique_ptr<MergeGuard> guard;
  if (guardOf) {
    guard = guardOf(mergeKey(j));
    // Another process merges this upload: the request waits for the file it produces.
    if (!guard) return Outcome::Done();
  }
  std::shared_lock lock(QueueMutex());
  // Another request delivered the last chunk at the same time and its merge came first.
  if (!IsFolder(j.work) || !FileExists(j.work / ChunkName(j.name, 1, j.cnt))) return Outcome::Done();
  MakeFolders(j.store);
  const fs::path part = j.store / ("." + j.name);
  base::UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) RaiseErrno("open", part.string());
  std::int64_t size = 0;
  try {
    for (std::int64_t i = 1; i <= j.cnt; ++i) {
      if (stop.load()) throw act::Error("merge abandoned: the service is stopping");
      if (guard && !guard->Hold()) throw act::Error("merge abandoned: its guard went to another process");
      const std::int64_t from = size;
      size += AppendFile(out.get(), (j.work / ChunkName(j.name, i, j.cnt)).string());
      if (size > j.limit) break;  // refused below; no point copying the rest
      // The disk starts on what is copied while the rest is being copied, so the fsync below finds little
      // left to write; only a hint, so a failure is no error.
      ::sync_file_range(out.get(), from, size - from, SYNC_FILE_RANGE_WRITE);
    }
    // The finished name only ever names a complete file, also after a power cut.
    if (size > 0 && size <= j.limit && ::fsync(out.get()) != 0) RaiseErrno("fsync", part.string());
    CloseChecked(out, part.string());
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
  if (size == 0) {
    ::unlink(part.c_str());
    return Outcome::Refused(400, "empty upload");
  }
  if (size > j.limit) {
    ::unlink(part.c_str());
    return Outcome::Refused(413, "file too large");
  }
  const fs::path final = j.store / (j.verify ? ChunkName(j.name, 1, 1) : j.name);
  if (::rename(part.c_str(), final.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    errno = err;
    RaiseErrno("rename", final.string());
  }
  gMerges.Add();
  RemoveChunks(j.work, j.name, j.cnt);
  return Outcome::Done();
}

Merger::Merger() : thread_([this] { loop(); }) {}

Merger::~Merger() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

Outcome Merger::Run(MergeJob& job) {
  auto answer = job.done.get_future();
  {
    std::lock_guard lock(mu_);
    if (stop_.load()) return Outcome::Unavailable();
    queue_.push_back(&job);
  }
  cv_.notify_one();
  return answer.get();
}

bool Merger::Stop(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  stop_ = true;
  return idle_.wait_for(lock, wait, [this] { return !busy_ && queue_.empty(); });
}

void Merger::loop() {
  for (;;) {
    MergeJob* job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) return;  // quitting with nothing left
      job = queue_.front();
      queue_.pop_front();
      busy_ = true;
    }
    Outcome r;
    try {
      r = Merge(*job, stop_, guard_);
    } catch (const std::exception& e) {
      r = Outcome::Failed(Outcome::Failure::Merge, e.what());
      gMergeFailures.Add();
    } catch (...) {
      r = Outcome::Failed(Outcome::Failure::Merge, "unknown fault");
      gMergeFailures.Add();
    }
    job->done.set_value(std::move(r));
    std::lock_guard lock(mu_);
    busy_ = false;
    idle_.notify_all();
  }
}

}  // namespace hoist::internal
