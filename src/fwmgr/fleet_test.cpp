/*
 * Runs the fleet bookkeeping without a database. The first test folds scripted device histories
 * through AdvanceOutcome, handing the open offer from one check to the next and tallying the
 * returned events. The others drive FleetRecorder from queue to sink, using a sink the test can
 * stall or make throw, and compare its counters with what the sink received. Because the writer
 * runs on its own thread, the tests wait for the sink to be entered before relying on what is
 * still queued, and stop the recorder before reading the batch sizes.
 */
#include "fwmgr/internal/fleet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace fwmgr::internal {
namespace {

using namespace std::chrono_literals;

const Instant kT0{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};

// One check of a device's history: when (hours after the first), what it runs, what it is offered.
struct Step {
  int hour;
  // Empty means the running version is unknown, which is neither a success nor a rollback.
  std::optional<std::string> running;
  std::optional<std::string> offered;
  std::string target;
};

using Counts = std::map<std::string, std::array<int, 3>>;  // "target/step" -> offered, succeeded, failed

// Failure by time needs both the 6 h limit passed and a second check since the offer. With checks
// at 0, 7 and 8 h, the one at 7 h is late but the first, so nothing is counted; the one at 8 h
// closes the offer as failed and opens another, giving {2, 0, 1}.
TEST(AdvanceOutcome, DeviceHistoriesToCounts) {
  struct Case {
    const char* name;
    std::vector<Step> history;
    Counts want;
    bool open;  // an offer still pending at the end
  };
  const Case cases[] = {
      {"offered, then runs it", {{0, "1.0.0", "2.0.0", "2.0.0"}, {1, "2.0.0", {}, "2.0.0"}}, {{"2.0.0/2.0.0", {1, 1, 0}}},
       false},
      {"re-offered while pending counts once",
       {{0, "1.0.0", "2.0.0", "2.0.0"}, {1, "1.0.0", "2.0.0", "2.0.0"}, {2, "1.0.0", "2.0.0", "2.0.0"}},
       {{"2.0.0/2.0.0", {1, 0, 0}}}, true},
      {"interim steps are steps of their own",
       {{0, "1.0.0", "2.0.0", "3.0.0"}, {1, "2.0.0", "3.0.0", "3.0.0"}, {2, "3.0.0", {}, "3.0.0"}},
       {{"3.0.0/2.0.0", {1, 1, 0}}, {"3.0.0/3.0.0", {1, 1, 0}}}, false},
      {"still old after the limit and two checks: failed, then offered anew",
       {{0, "1.0.0", "2.0.0", "2.0.0"}, {7, "1.0.0", "2.0.0", "2.0.0"}, {8, "1.0.0", "2.0.0", "2.0.0"}},
       {{"2.0.0/2.0.0", {2, 0, 1}}}, true},
      {"two checks within the limit are not a failure",
       {{0, "1.0.0", "2.0.0", "2.0.0"}, {1, "1.0.0", "2.0.0", "2.0.0"}, {2, "1.0.0", "2.0.0", "2.0.0"}},
       {{"2.0.0/2.0.0", {1, 0, 0}}}, true},
      {"one check after the limit is not a failure yet",
       {{0, "1.0.0", "2.0.0", "2.0.0"}, {9, "1.0.0", "2.0.0", "2.0.0"}}, {{"2.0.0/2.0.0", {1, 0, 0}}}, true},
      {"a rollback below the version run when offered fails at once",
       {{0, "1.5.0", "2.0.0", "2.0.0"}, {1, "1.0.0", {}, "2.0.0"}}, {{"2.0.0/2.0.0", {1, 0, 1}}}, false},
      {"versions compare as versions, not texts",
       {{0, "1.9.0", "1.10.0", "1.10.0"}, {1, "1.10.0", {}, "1.10.0"}}, {{"1.10.0/1.10.0", {1, 1, 0}}}, false},
      {"no offer, nothing counted", {{0, "2.0.0", {}, "2.0.0"}, {1, {}, {}, ""}}, {}, false},
      {"an unknown full version neither succeeds nor rolls back",
       {{0, {}, "2.0.0", "2.0.0"}, {1, {}, "2.0.0", "2.0.0"}}, {{"2.0.0/2.0.0", {1, 0, 0}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives across the steps of one case, since each call both reads and updates it; a fresh one
    // per case keeps histories apart.
    std::optional<OpenOffer> open;
    Counts got;
    for (const auto& s : c.history) {
      for (const auto& e : AdvanceOutcome(open, s.running, s.offered, s.target, kT0 + std::chrono::hours(s.hour), 6h)) {
        // A key appears only when an event arrives, starting from zeros, so a history without
        // offers must leave the map empty.
        ++got[e.target + "/" + e.step][e.kind];
      }
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(open.has_value(), c.open);
  }
}

CheckRecord rec(int i) {
  CheckRecord r;
  r.serial = "X1-2401-" + std::to_string(i);
  return r;
}

// A sink that can be held: while held, calls wait inside (as a stalled database would).
struct HeldSink {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  int entered = 0;
  std::vector<std::size_t> sizes;
  bool raise = false;

  // The returned function keeps a pointer to this object, so the sink must outlive the recorder;
  // each test declares it first.
  FleetRecorder::Sink Fn() {
    return [this](std::vector<CheckRecord>& batch) {
      std::unique_lock lock(mu);
      // Counted before the wait, so that WaitEntered can see a call that is still held.
      ++entered;
      cv.notify_all();
      // Waiting gives up the mutex, which lets Release and WaitEntered take it meanwhile.
      cv.wait(lock, [&] { return !held; });
      // Recorded after the hold but before the throw, so sizes also lists batches that fail.
      sizes.push_back(batch.size());
      if (raise) throw std::runtime_error("database gone");
    };
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    // The time limit turns a writer that never calls into a failed test instead of a hang.
    return cv.wait_for(lock, 30s, [&] { return entered >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
};

TEST(FleetRecorder, WritesInBatchesOfAtMostTheLimitAndEverythingOnStop) {
  HeldSink sink;
  FleetRecorder r(sink.Fn(), {.queue = 100, .batch = 3, .every = 1h});
  r.Start();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(r.Enqueue(rec(i)));
  r.Stop();
  std::size_t total = 0;
  for (auto n : sink.sizes) {
    EXPECT_LE(n, 3u);
    total += n;
  }
  EXPECT_EQ(total, 7u);
  // Seven records at three per batch need at least three calls; smaller batches are allowed, hence
  // no exact count.
  EXPECT_GE(sink.sizes.size(), 3u);
  EXPECT_EQ(r.Written(), 7u);
  EXPECT_EQ(r.Dropped(), 0u);
}

TEST(FleetRecorder, APartialBatchIsWrittenWithoutWaitingForMore) {
  HeldSink sink;
  FleetRecorder r(sink.Fn(), {.queue = 100, .batch = 1000, .every = 20ms});
  r.Start();
  ASSERT_TRUE(r.Enqueue(rec(1)));
  EXPECT_TRUE(sink.WaitEntered(1)) << "a single record waits for the tick, not for a full batch";
  r.Stop();
  EXPECT_EQ(sink.sizes, std::vector<std::size_t>{1});
}

TEST(FleetRecorder, AStalledSinkNeverStallsEnqueueAndTheOverflowIsCounted) {
  HeldSink sink;
  sink.held = true;
  FleetRecorder r(sink.Fn(), {.queue = 4, .batch = 2, .every = 1h});
  r.Start();
  ASSERT_TRUE(r.Enqueue(rec(0)));
  ASSERT_TRUE(r.Enqueue(rec(1)));
  // Without this wait the first two could still occupy the queue of 4, and fewer of the ten that
  // follow would fit. With them taken out, 4 are accepted, 6 dropped, and 2 + 4 written.
  ASSERT_TRUE(sink.WaitEntered(1));  // the writer holds these two, stalled
  int accepted = 0;
  for (int i = 2; i < 12; ++i) accepted += r.Enqueue(rec(i)) ? 1 : 0;
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(r.Dropped(), 6u);
  sink.Release();
  r.Stop();
  EXPECT_EQ(r.Written(), 6u);
}

TEST(FleetRecorder, AStopOutOfTimeDropsWhatIsLeftAndCountsIt) {
  HeldSink sink;
  sink.held = true;
  // No time to write at the stop: only the batch already in the sink is written.
  // The queue is wide, so that only the stop refuses the records offered while it begins.
  FleetRecorder r(sink.Fn(), {.queue = 1u << 22, .batch = 2, .every = 1h, .stop = 0ms});
  r.Start();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.Enqueue(rec(i)));
  ASSERT_TRUE(sink.WaitEntered(1));
  std::uint64_t dropped = 0;
  // Stop runs on its own thread because the batch in progress stays held until this thread
  // releases it.
  std::thread stopper([&] { dropped = r.Stop(); });
  // Once the stop has begun the queue refuses records; those taken before it count as queued.
  std::uint64_t queued = 3;
  while (r.Enqueue(rec(9))) ++queued;
  // Released only after a refusal proves the stop has begun; earlier, the writer could go on to
  // another batch.
  sink.Release();
  stopper.join();
  EXPECT_EQ(sink.sizes, std::vector<std::size_t>{2});
  EXPECT_EQ(r.Written(), 2u);
  EXPECT_EQ(dropped, queued + 1) << "the records left in the queue and the one refused during the stop";
  EXPECT_EQ(r.Dropped(), queued + 1);
  EXPECT_FALSE(r.Enqueue(rec(10))) << "a stopped recorder takes no records";
  EXPECT_EQ(r.Dropped(), queued + 2);
}

TEST(FleetRecorder, AStopOfAWriterNeverStartedCountsWhatWasQueued) {
  HeldSink sink;
  FleetRecorder never(sink.Fn(), {.queue = 100, .batch = 2, .every = 1h});
  ASSERT_TRUE(never.Enqueue(rec(0)));
  EXPECT_EQ(never.Stop(), 1u) << "a writer never started writes nothing, and says so";
  EXPECT_TRUE(sink.sizes.empty());
}

TEST(FleetRecorder, AFailingSinkIsCountedAndTheWriterGoesOn) {
  HeldSink sink;
  sink.raise = true;
  FleetRecorder r(sink.Fn(), {.queue = 100, .batch = 2, .every = 1h});
  r.Start();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.Enqueue(rec(i)));
  r.Stop();
  // Failures count records, not calls; reaching all four shows the writer survived the first
  // throw.
  EXPECT_EQ(r.Failed(), 4u);
  EXPECT_EQ(r.Written(), 0u);
}

}  // namespace
}  // namespace fwmgr::internal
