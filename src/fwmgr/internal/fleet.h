// What the devices run, learnt from their update checks: each check that passed its validation becomes a
// record, queued on the request path and written by one writer thread in batches, with the outcome of every
// update offered (succeeded, failed, still pending) counted per target and step as the records arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lum {
class Logger;
}

namespace fwmgr::internal {

struct State;

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// One check as recorded.
struct CheckRecord {
  std::string serial, model, fmodel;
  std::string deviceSerial;                     // the serial as the device sent it (fwupd: before the board lookup)
  std::map<std::string, std::string> reported;  // "mcu", "rom", "app", printed
  std::optional<std::string> full;              // the device's full version, when the check learnt it
  std::string target;                           // the target of the decision, when one was chosen
  std::optional<std::string> offered;           // the version offered (the next step), when an update was
  Instant at;
};

// An update offered and not resolved yet.
struct OpenOffer {
  std::string ver;     // the version offered
  std::string target;  // the target it leads to
  std::string from;    // the full version the device ran then ("" when unknown)
  Instant at;
  int checks = 0;  // checks since the offer
};

// The change one check makes to the outcome counts of (target, step).
struct OutcomeEvent {
  enum Kind { Offered, Succeeded, Failed } kind;
  std::string target, step;
  bool operator==(const OutcomeEvent&) const = default;
};

// Moves a device's open offer on by one check (running: its full version, when known) and says what to count.
// The offer succeeds once the device runs the offered version or a newer one; it fails when the device runs a
// version below the one it ran when offered, or when it is older than failAfter, the device has checked twice
// since and still runs an older version. A new offer opens only when none is open.
std::vector<OutcomeEvent> AdvanceOutcome(std::optional<OpenOffer>& open, const std::optional<std::string>& running,
                                         const std::optional<std::string>& offered, const std::string& target,
                                         Instant at, std::chrono::seconds failAfter);

// The bounded queue of records and the thread that hands them, in batches, to the sink: at least once a
// second while records wait, at once when a batch is full. A full queue drops the record and counts it; the
// request that made it never waits for the sink. A stop writes what is queued for at most Limits::stop; a
// batch already in the sink then finishes (its statements have the database connection's time limits), and
// what is still queued is dropped and counted.
class FleetRecorder {
 public:
  using Sink = std::function<void(std::vector<CheckRecord>&)>;
  struct Limits {
    std::size_t queue = 65536;
    std::size_t batch = 1000;
    std::chrono::milliseconds every{1000};
    std::chrono::milliseconds stop{2000};  // how long a stop goes on writing batches
  };
  // log: where a failed batch is reported (the process-wide logger when null).
  FleetRecorder(Sink sink, Limits limits, std::shared_ptr<const lum::Logger> log = nullptr);
  ~FleetRecorder();
  FleetRecorder(const FleetRecorder&) = delete;
  FleetRecorder& operator=(const FleetRecorder&) = delete;

  void Start();
  // Refuses further records, writes what is queued (within Limits::stop), then ends the thread. Returns the
  // records dropped by this stop (not written in time, or refused while it ran).
  std::uint64_t Stop();
  // Never blocks on the sink; false when the record was dropped (queue full, or stopped).
  bool Enqueue(CheckRecord record);

  std::uint64_t Dropped() const;  // every record dropped, at a stop included
  std::uint64_t Written() const;  // records handed to a sink call that returned
  std::uint64_t Failed() const;   // records of sink calls that raised (they are not retried)

 private:
  void run();
  // Empties the queue into the dropped count (the lock held); the number dropped.
  std::size_t dropQueued();

  Sink sink_;
  Limits limits_;
  std::shared_ptr<const lum::Logger> log_;  // never null
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<CheckRecord> queue_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stopBy_;  // while stopping: no batch is begun after it
  std::uint64_t dropped_ = 0, written_ = 0, failed_ = 0;
  std::uint64_t droppedAtStop_ = 0;  // dropped_ when the stop began
  std::thread thread_;
};

// Counts the devices per model and full version into the fleet tally when it is empty and devices are recorded
// (a device table older than the tally); otherwise the writer keeps it, batch by batch.
void CountFleetIfNew(const State& s);

// Where the table sink's batches spend their time, summed over batches (for the benchmark; not locked, so one
// writer only).
struct SinkTimes {
  std::chrono::nanoseconds lookup{}, read{}, owner{}, devices{}, tallies{}, commit{}, readback{}, total{};
  std::uint64_t batches = 0, rowsRead = 0, rowsWritten = 0;
};

// The sink that writes records into the device, outcome and fleet tables of s, in one transaction per batch.
// The sink refers to s (and times, when given), which must outlive it.
FleetRecorder::Sink FleetTableSink(const State& s, std::chrono::seconds failAfter,
                                   SinkTimes* times = nullptr);

}  // namespace fwmgr::internal

namespace fwmgr::internal {
// The full version of reported part versions ("app" and "mcu" needed), by the same rules as the check but
// without writing anything; nothing when there is none.
std::optional<std::string> lookupFullVer(const State& s, const std::map<std::string, std::string>& reported);
}  // namespace fwmgr::internal
