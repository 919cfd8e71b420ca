// The fleet recorder: the writer thread, the outcome rules and the sink into the device and outcome tables.
#include "fwmgr/internal/fleet.h"

#include <array>
#include <tuple>
#include <memory>
#include <mutex>
#include <set>

#include "act/act.h"
#include "fwmgr/internal/state.h"
#include "sqo/sqo.h"
#include "vela/version.h"
#include "zep/metrics.h"

namespace fwmgr::internal {

namespace {

zep::metrics::Counter gRecorded("fwmgr_fleet_records_written_total", "Update checks written to the device table.");
zep::metrics::Counter gDropped("fwmgr_fleet_records_dropped_total",
                               "Update checks not recorded: the queue was full, or their batch failed.");

bool older(const std::string& a, const std::string& b) {
  return vela::ParseVersion(a) < vela::ParseVersion(b);
}

}  // namespace

std::vector<OutcomeEvent> AdvanceOutcome(std::optional<OpenOffer>& open, const std::optional<std::string>& running,
                                         const std::optional<std::string>& offered, const std::string& target,
                                         Instant at, std::chrono::seconds failAfter) {
  std::vector<OutcomeEvent> events;
  if (open) {
    // Only "at least two" is ever asked: kept at two, a device that checks again leaves its row unchanged.
    if (open->checks < 2) ++open->checks;
    if (running && !older(*running, open->ver)) {
      events.push_back({OutcomeEvent::Succeeded, open->target, open->ver});
      open.reset();
    } else if (running && !open->from.empty() && older(*running, open->from)) {
      events.push_back({OutcomeEvent::Failed, open->target, open->ver});
      open.reset();
    } else if (at - open->at > failAfter && open->checks >= 2) {
      // Still below the offered version (or not mapped to any) long after the offer.
      events.push_back({OutcomeEvent::Failed, open->target, open->ver});
      open.reset();
    }
  }
  if (!open && offered && (!running || *running != *offered)) {
    open = OpenOffer{*offered, target, running.value_or(""), at, 0};
    events.push_back({OutcomeEvent::Offered, target, *offered});
  }
  return events;
}

FleetRecorder::FleetRecorder(Sink sink, Limits limits, std::shared_ptr<const lum::Logger> log)
    : sink_(std::move(sink)),
      limits_(limits),
      log_(log ? std::move(log) : std::make_shared<const lum::Logger>(lum::NewLogger())) {}

FleetRecorder::~FleetRecorder() {
  Stop();
}

void FleetRecorder::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

std::uint64_t FleetRecorder::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      stopBy_ = std::chrono::steady_clock::now() + limits_.stop;
      droppedAtStop_ = dropped_;
    }
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(mu_);
  // Never started: nothing writes what was queued.
  const std::size_t left = dropQueued();
  const std::uint64_t dropped = dropped_ - droppedAtStop_;
  lock.unlock();
  if (left != 0) gDropped.Add(left);
  return dropped;
}

std::size_t FleetRecorder::dropQueued() {
  const std::size_t left = queue_.size();
  queue_.clear();
  dropped_ += left;
  return left;
}

bool FleetRecorder::Enqueue(CheckRecord record) {
  std::unique_lock lock(mu_);
  if (stopping_ || queue_.size() >= limits_.queue) {
    ++dropped_;
    lock.unlock();
    gDropped.Add();
    return false;
  }
  queue_.push_back(std::move(record));
  const bool full = queue_.size() >= limits_.batch;
  lock.unlock();
  if (full) wake_.notify_one();
  return true;
}

std::uint64_t FleetRecorder::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::uint64_t FleetRecorder::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

std::uint64_t FleetRecorder::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

void FleetRecorder::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait_for(lock, limits_.every, [&] { return stopping_ || queue_.size() >= limits_.batch; });
    while (!queue_.empty()) {
      if (stopping_ && std::chrono::steady_clock::now() >= stopBy_) {
        // Out of time at the stop: what is left is dropped, counted and said once.
        const std::size_t left = dropQueued();
        lock.unlock();
        gDropped.Add(left);
        (*log_)("停止时未写入的设备固件状态：{{n}}条", "n", std::to_string(left));
        lock.lock();
        break;
      }
      std::vector<CheckRecord> batch;
      const std::size_t n = std::min(queue_.size(), limits_.batch);
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // The queue stays open to checks while the batch is written.
      lock.unlock();
      bool ok = true;
      try {
        sink_(batch);
      } catch (const std::exception& e) {
        ok = false;
        (*log_)("记录设备固件状态失败：{{err}}", "err", std::string(e.what()), "n", std::to_string(n));
      } catch (...) {
        ok = false;
      }
      (ok ? gRecorded : gDropped).Add(n);
      lock.lock();
      (ok ? written_ : failed_) += n;
      if (!stopping_ && queue_.size() < limits_.batch) break;
    }
    if (stopping_ && queue_.empty()) return;
  }
}

namespace {

std::optional<std::string> reportedPart(const CheckRecord& r, const char* key) {
  auto it = r.reported.find(key);
  if (it == r.reported.end()) return std::nullopt;
  return it->second;
}

// The outcome counts as last written, kept by the writer for the metrics page (which so never waits for the
// database). Bounded: past kMaxSeries pairs, further pairs are left off the page.
struct OutcomeTotals {
  static constexpr std::size_t kMaxSeries = 1000;
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::array<std::int64_t, 3>> counts;

  void Set(std::pair<std::string, std::string> key, std::array<std::int64_t, 3> c) {
    std::lock_guard lock(mu);
    auto it = counts.find(key);
    if (it != counts.end()) {
      it->second = c;
    } else if (counts.size() < kMaxSeries) {
      counts.emplace(std::move(key), c);
    }
  }

  void Samples(std::vector<zep::metrics::Sample>& out) {
    static const char* const kKinds[] = {"offered", "succeeded", "failed"};
    std::lock_guard lock(mu);
    for (const auto& [key, c] : counts) {
      for (int k = 0; k < 3; ++k) {
        out.push_back({"fwmgr_update_outcomes_total",
                       "Firmware updates offered, taken and failed, per target and step, as last recorded.",
                       "counter", static_cast<double>(c[k]),
                       "target=\"" + labelValue(key.first) + "\",step=\"" + labelValue(key.second) +
                           "\",outcome=\"" + kKinds[k] + "\""});
      }
    }
  }

  // Versions come from the operators' tables; escaped all the same, as the page's format asks.
  static std::string labelValue(std::string_view text) {
    std::string out;
    zep::metrics::AppendLabelValue(out, text);
    return out;
  }
};

// Removes the totals' collector when the sink holding it goes.
struct CollectorHandle {
  int id = 0;
  CollectorHandle() = default;
  CollectorHandle(const CollectorHandle&) = delete;
  CollectorHandle& operator=(const CollectorHandle&) = delete;
  ~CollectorHandle() {
    if (id != 0) zep::metrics::RemoveCollector(id);
  }
};

void readTotals(const State& s, OutcomeTotals& totals, const std::string& where, const std::vector<sqo::Value>& args) {
  sqo::FetchRow(sqo::QueryArgs(s.Db(),
                               "SELECT target,step,offered,succeeded,failed FROM " + s.Table("fw_outcome") + where +
                                   " LIMIT " + std::to_string(OutcomeTotals::kMaxSeries),
                               args),
                [&](const sqo::Record& r) {
                  totals.Set({r.Str("target"), r.Str("step")},
                             {r.Int("offered"), r.Int("succeeded"), r.Int("failed")});
                  return true;
                });
}

constexpr const char* kDeviceMarks = "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// How stale a stored last-seen time may be before a check writes it again. The views ask about days (not seen
// for N days), the device list shows it to the minute; a device that checks again within a minute and changes
// nothing else costs the batch a read, no write.
constexpr auto kSeenGrain = std::chrono::minutes(1);

// One device row as the batch sees it.
struct DeviceState {
  bool known = false;
  bool stored = false;  // the row exists: it counts under (model, full) in the fleet tally
  std::string model, fmodel, full, deviceSn, offered;
  std::optional<std::string> mcu, rom, app;
  bool fullNull = true, offeredNull = true, deviceSnNull = true;
  std::int64_t distrib = 0;
  sqo::Time firstSeen, lastSeen;
  std::optional<OpenOffer> open;
};

std::optional<std::string> optStr(const sqo::Record& r, const char* col) {
  if (r.IsNull(col)) return std::nullopt;
  return r.Str(col);
}

bool sameOffer(const std::optional<OpenOffer>& a, const std::optional<OpenOffer>& b) {
  if (!a || !b) return !a && !b;
  return a->ver == b->ver && a->target == b->target && a->from == b->from && a->at == b->at &&
         a->checks == b->checks;
}

// A rollout's stage counts the outcomes of checks made since it began. Batches reach the table up to a second
// (or a stop) after their checks, so a check made before a stage began can be written after the stage's base
// counts were taken: its events are added to that base here, in the batch's transaction. The rows are read
// with a shared lock, so a move of the same rollout (which locks its row before it reads the totals) either
// waits for this batch, and then counts it in its base, or goes first, and then this batch sees the new
// start.
using EventTimes = std::map<std::string, std::vector<std::pair<Instant, OutcomeEvent::Kind>>>;

void keepEarlierChecksOutOfStages(const State& s, sqo::Operator& tx, const EventTimes& eventsAt) {
  if (eventsAt.empty()) return;
  std::string marks;
  std::vector<sqo::Value> args;
  for (const auto& [target, events] : eventsAt) {
    marks += marks.empty() ? "?" : ",?";
    args.emplace_back(target);
  }
  const std::string& rollouts = s.Table("fw_rollout");
  std::map<std::string, Instant> began;
  // Running and halted rollouts only: an ended one counts nothing more.
  sqo::FetchRow(sqo::QueryArgs(tx,
                               "SELECT full_ver,stage_at FROM " + rollouts + " WHERE full_ver IN (" + marks +
                                   ") AND state IN (0,1) LOCK IN SHARE MODE",
                               args),
                [&](const sqo::Record& r) {
                  began.emplace(r.Str("full_ver"), std::chrono::time_point_cast<std::chrono::microseconds>(
                                                       r.Time("stage_at").At()));
                  return true;
                });
  for (const auto& [target, at] : began) {
    auto it = eventsAt.find(target);
    if (it == eventsAt.end()) continue;  // the table's collation matched another spelling: not this target
    std::array<std::int64_t, 3> earlier{};
    for (const auto& [checked, kind] : it->second) {
      if (checked < at) ++earlier[kind];
    }
    if (earlier == std::array<std::int64_t, 3>{}) continue;
    sqo::Exec(
        tx,
        "UPDATE " + rollouts +
            " SET base_offered=base_offered+?,base_succeeded=base_succeeded+?,base_failed=base_failed+? "
            "WHERE full_ver=?",
        earlier[OutcomeEvent::Offered], earlier[OutcomeEvent::Succeeded], earlier[OutcomeEvent::Failed],
        target);
  }
}

// Devices per (distributor, model, full version), as a batch moves them.
using Tally = std::map<std::tuple<std::int64_t, std::string, std::string>, std::int64_t>;

// Adds the time since the last lap to one of the sink's sums (nothing when no sums are kept).
class Laps {
 public:
  explicit Laps(SinkTimes* times) : times_(times), start_(std::chrono::steady_clock::now()), last_(start_) {}
  void operator()(std::chrono::nanoseconds SinkTimes::*field) {
    if (!times_) return;
    const auto now = std::chrono::steady_clock::now();
    times_->*field += now - last_;
    last_ = now;
  }
  void End() {
    if (!times_) return;
    times_->total += std::chrono::steady_clock::now() - start_;
    ++times_->batches;
  }
  SinkTimes* times() const { return times_; }

 private:
  SinkTimes* times_;
  std::chrono::steady_clock::time_point start_, last_;
};

void writeBatch(const State& s, std::vector<CheckRecord>& batch, std::chrono::seconds failAfter,
                OutcomeTotals& totals, SinkTimes* times) {
  Laps lap(times);
  sqo::DB& db = s.Db();
  const std::string& devices = s.Table("fw_device");
  const std::string& outcomes = s.Table("fw_outcome");
  const std::string& fleet = s.Table("fw_fleet");
  const std::string& fleetDistrib = s.Table("fw_fleet_distrib");
  const std::string& owners = s.deps.ownerTable;
  // The device's full version, when the check did not need it, is looked up here, off the request path; once
  // per pair of part versions in the batch (a fleet runs few).
  {
    std::map<std::pair<std::string, std::string>, std::optional<std::string>> known;
    for (auto& r : batch) {
      if (r.full) continue;
      auto ap = r.reported.find("app"), mcu = r.reported.find("mcu");
      if (ap == r.reported.end() || mcu == r.reported.end()) continue;
      auto key = std::make_pair(ap->second, mcu->second);
      auto it = known.find(key);
      if (it == known.end()) it = known.emplace(key, lookupFullVer(s, r.reported)).first;
      r.full = it->second;
    }
  }
  std::set<std::string> serials;
  for (const auto& r : batch) serials.insert(r.serial);
  lap(&SinkTimes::lookup);

  const auto touched = sqo::RetryOnDeadlock([&] {
    sqo::Tx tx = sqo::Begin(db);
    std::map<std::string, DeviceState> state;
    std::string marks;
    std::vector<sqo::Value> args;
    for (const auto& s : serials) {
      marks += marks.empty() ? "?" : ",?";
      args.emplace_back(s);
    }
    // Locked so that processes sharing the database move one device's offer one at a time.
    sqo::FetchRow(sqo::QueryArgs(tx,
                                 "SELECT board_sn,model,fmodel,mcu_ver,rom_ver,app_ver,full_ver,offered,first_seen,"
                                 "last_seen,open_ver,open_target,open_from,open_at,open_checks,device_sn,distrib FROM " +
                                     devices + " WHERE board_sn IN (" + marks + ") FOR UPDATE",
                                 args),
                  [&](const sqo::Record& r) {
                    DeviceState& d = state[r.Str("board_sn")];
                    d.known = d.stored = true;
                    d.model = r.Str("model");
                    d.fmodel = r.Str("fmodel");
                    d.mcu = optStr(r, "mcu_ver");
                    d.rom = optStr(r, "rom_ver");
                    d.app = optStr(r, "app_ver");
                    d.fullNull = r.IsNull("full_ver");
                    d.full = r.Str("full_ver");
                    d.offeredNull = r.IsNull("offered");
                    d.offered = r.Str("offered");
                    d.deviceSnNull = r.IsNull("device_sn");
                    d.deviceSn = r.Str("device_sn");
                    d.distrib = r.Int("distrib");
                    d.firstSeen = r.Time("first_seen");
                    d.lastSeen = r.Time("last_seen");
                    if (!r.IsNull("open_ver")) {
                      d.open = OpenOffer{r.Str("open_ver"), r.Str("open_target"), r.Str("open_from"),
                                         std::chrono::time_point_cast<std::chrono::microseconds>(r.Time("open_at").At()),
                                         static_cast<int>(r.Int("open_checks"))};
                    }
                    return true;
                  });
    lap(&SinkTimes::read);
    if (lap.times()) lap.times()->rowsRead += state.size();
    // What the rows held, before the batch moves them.
    const std::map<std::string, DeviceState> before = state;

    std::map<std::pair<std::string, std::string>, std::array<std::int64_t, 3>> counts;
    // Per target, each counted event with the time of the check that made it, for the rollouts' stages.
    EventTimes eventsAt;
    std::map<std::string, const CheckRecord*> last;
    for (const auto& r : batch) {
      DeviceState& d = state[r.serial];
      if (!d.known) {
        d.known = true;
        d.firstSeen = sqo::Time::Local(r.at);
      }
      for (const auto& e : AdvanceOutcome(d.open, r.full, r.offered, r.target, r.at, failAfter)) {
        ++counts[{e.target, e.step}][e.kind];
        eventsAt[e.target].emplace_back(r.at, e.kind);
      }
      last[r.serial] = &r;
    }

    // Which rows change: made, or any column but last_seen different, or last_seen stale by more than the grain.
    // A fresh last-seen time is kept as stored when other columns change, so that the two indexes holding it
    // are not rewritten.
    const auto fresh = [](const DeviceState& o, Instant at) {
      return std::chrono::time_point_cast<std::chrono::microseconds>(o.lastSeen.At()) + kSeenGrain > at;
    };
    std::vector<std::string> changed;
    std::set<std::string> ownerAsk;  // device serials whose distributor is looked up
    for (const auto& [serial, r] : last) {
      const DeviceState& d = state[serial];
      const auto old = before.find(serial);
      bool same = false;
      if (old != before.end()) {
        const DeviceState& o = old->second;
        same = o.model == r->model && o.fmodel == r->fmodel && o.mcu == reportedPart(*r, "mcu") &&
               o.rom == reportedPart(*r, "rom") && o.app == reportedPart(*r, "app") &&
               (o.fullNull ? !r->full : (r->full && *r->full == o.full)) &&
               (o.offeredNull ? !r->offered : (r->offered && *r->offered == o.offered)) &&
               !o.deviceSnNull && o.deviceSn == r->deviceSerial && sameOffer(o.open, d.open) && fresh(o, r->at);
      }
      if (same) continue;
      changed.push_back(serial);
      // The owner is asked on first sight, when the sent serial changes, and, while none is known, at most once
      // a grain (a device row may be made after the device first checked).
      if (!owners.empty() && !r->deviceSerial.empty() &&
          (old == before.end() || old->second.deviceSnNull || old->second.deviceSn != r->deviceSerial ||
           old->second.distrib == 0)) {
        ownerAsk.insert(r->deviceSerial);
      }
    }
    std::map<std::string, std::int64_t> ownerOf;
    if (!ownerAsk.empty()) {
      std::string q;
      std::vector<sqo::Value> qa;
      for (const auto& sn : ownerAsk) {
        q += q.empty() ? "?" : ",?";
        qa.emplace_back(sn);
      }
      // The host's serials compare as sent (its column's collation); the first row of a serial wins.
      sqo::FetchRow(sqo::QueryArgs(tx, "SELECT serial,distrib FROM `" + owners + "` WHERE serial IN (" + q + ")", qa),
                    [&](const sqo::Record& r) {
                      ownerOf.emplace(r.Str("serial"), r.Int("distrib"));
                      return true;
                    });
    }
    lap(&SinkTimes::owner);

    // One statement for the batch's changed devices: a row made on first sight, every column but first_seen
    // replaced afterwards.
    std::string values;
    std::vector<sqo::Value> rowArgs;
    // Devices per model and full version (and per distributor): each device moves from what its row held to
    // what it reports now.
    std::map<std::pair<std::string, std::string>, std::int64_t> moved;
    Tally movedDistrib;
    for (const auto& serial : changed) {
      const CheckRecord* r = last[serial];
      DeviceState& d = state[serial];
      const auto old = before.find(serial);
      std::int64_t distrib = old == before.end() ? 0 : old->second.distrib;
      if (!owners.empty() && !r->deviceSerial.empty()) {
        if (ownerAsk.count(r->deviceSerial)) {
          auto it = ownerOf.find(r->deviceSerial);
          distrib = it == ownerOf.end() ? 0 : it->second;
        }
      }
      std::pair<std::string, std::string> now{r->model, r->full.value_or("")};
      if (!d.stored || d.model != now.first || d.full != now.second) {
        if (d.stored) --moved[{d.model, d.full}];
        ++moved[now];
      }
      const std::int64_t was = d.stored ? d.distrib : 0;
      if (!d.stored || was != distrib || d.model != now.first || d.full != now.second) {
        if (d.stored && was != 0) --movedDistrib[{was, d.model, d.full}];
        if (distrib != 0) ++movedDistrib[{distrib, now.first, now.second}];
      }
      values += values.empty() ? kDeviceMarks : std::string(",") + kDeviceMarks;
      rowArgs.insert(rowArgs.end(), {sqo::Value(serial), sqo::Value(r->model), sqo::Value(r->fmodel),
                                     sqo::Value(reportedPart(*r, "mcu")), sqo::Value(reportedPart(*r, "rom")),
                                     sqo::Value(reportedPart(*r, "app")), sqo::Value(r->full), sqo::Value(r->offered),
                                     sqo::Value(d.firstSeen),
                                     sqo::Value(old != before.end() && fresh(old->second, r->at)
                                                    ? old->second.lastSeen
                                                    : sqo::Time::Local(r->at))});
      if (d.open) {
        rowArgs.insert(rowArgs.end(), {sqo::Value(d.open->ver), sqo::Value(d.open->target),
                                       sqo::Value(d.open->from), sqo::Value(sqo::Time::Local(d.open->at)),
                                       sqo::Value(d.open->checks)});
      } else {
        rowArgs.insert(rowArgs.end(), {sqo::Value(), sqo::Value(), sqo::Value(), sqo::Value(), sqo::Value(0)});
      }
      rowArgs.insert(rowArgs.end(), {sqo::Value(r->deviceSerial), sqo::Value(distrib)});
    }
    if (!values.empty()) {
      sqo::ExecArgs(tx,
                    "INSERT INTO " + devices +
                        " (board_sn,model,fmodel,mcu_ver,rom_ver,app_ver,full_ver,offered,first_seen,last_seen,"
                        "open_ver,open_target,open_from,open_at,open_checks,device_sn,distrib) VALUES " +
                        values +
                        " ON DUPLICATE KEY UPDATE model=VALUES(model),fmodel=VALUES(fmodel),mcu_ver=VALUES(mcu_ver),"
                        "rom_ver=VALUES(rom_ver),app_ver=VALUES(app_ver),full_ver=VALUES(full_ver),"
                        "offered=VALUES(offered),last_seen=VALUES(last_seen),open_ver=VALUES(open_ver),"
                        "open_target=VALUES(open_target),open_from=VALUES(open_from),open_at=VALUES(open_at),"
                        "open_checks=VALUES(open_checks),device_sn=VALUES(device_sn),distrib=VALUES(distrib)",
                    rowArgs);
    }
    lap(&SinkTimes::devices);
    if (lap.times()) lap.times()->rowsWritten += changed.size();
    for (const auto& [key, n] : moved) {
      if (n == 0) continue;
      sqo::Exec(tx,
                "INSERT INTO " + fleet +
                    " (model,full_ver,devices) VALUES (?,?,?) ON DUPLICATE KEY UPDATE devices=devices+VALUES(devices)",
                key.first, key.second, n);
    }
    for (const auto& [key, n] : movedDistrib) {
      if (n == 0) continue;
      sqo::Exec(tx,
                "INSERT INTO " + fleetDistrib +
                    " (distrib,model,full_ver,devices) VALUES (?,?,?,?) ON DUPLICATE KEY UPDATE "
                    "devices=devices+VALUES(devices)",
                std::get<0>(key), std::get<1>(key), std::get<2>(key), n);
    }
    for (const auto& [key, c] : counts) {
      sqo::Exec(tx,
                "INSERT INTO " + outcomes +
                    " (target,step,offered,succeeded,failed) VALUES (?,?,?,?,?) ON DUPLICATE KEY UPDATE "
                    "offered=offered+VALUES(offered),succeeded=succeeded+VALUES(succeeded),"
                    "failed=failed+VALUES(failed)",
                key.first, key.second, c[OutcomeEvent::Offered], c[OutcomeEvent::Succeeded],
                c[OutcomeEvent::Failed]);
    }
    keepEarlierChecksOutOfStages(s, tx, eventsAt);
    lap(&SinkTimes::tallies);
    tx.Done();
    lap(&SinkTimes::commit);
    return counts;
  });
  if (touched.empty()) {
    lap.End();
    return;
  }
  // What this batch changed, read back as committed (other processes may count the same pairs).
  std::string where;
  std::vector<sqo::Value> args;
  for (const auto& [key, c] : touched) {
    where += where.empty() ? " WHERE (target=? AND step=?)" : " OR (target=? AND step=?)";
    args.emplace_back(key.first);
    args.emplace_back(key.second);
  }
  readTotals(s, totals, where, args);
  lap(&SinkTimes::readback);
  lap.End();
}

}  // namespace

void CountFleetIfNew(const State& s) {
  sqo::DB& db = s.Db();
  const std::string& fleet = s.Table("fw_fleet");
  const std::string& devices = s.Table("fw_device");
  if (sqo::Scan(sqo::Query(db, "SELECT 1 FROM " + fleet + " LIMIT 1"))) return;
  if (!sqo::Scan(sqo::Query(db, "SELECT 1 FROM " + devices + " LIMIT 1"))) return;
  sqo::Tx tx = sqo::Begin(db);
  // Devices recorded before the tally existed. The rows read are locked until the commit, so a batch of another
  // process waits and then moves devices of a counted tally. Another process counting at the same moment meets
  // the first one's keys and fails without writing.
  sqo::Exec(tx, "INSERT INTO " + fleet + " (model,full_ver,devices) SELECT model,IFNULL(full_ver,''),COUNT(*) FROM " +
                    devices + " GROUP BY model,IFNULL(full_ver,'')");
  // The same per distributor (rows recorded before the owner was: none).
  sqo::Exec(tx, "INSERT IGNORE INTO " + s.Table("fw_fleet_distrib") +
                    " (distrib,model,full_ver,devices) SELECT distrib,model,IFNULL(full_ver,''),COUNT(*) FROM " +
                    devices + " WHERE distrib<>0 GROUP BY distrib,model,IFNULL(full_ver,'')");
  tx.Done();
}

FleetRecorder::Sink FleetTableSink(const State& s, std::chrono::seconds failAfter, SinkTimes* times) {
  try {
    CountFleetIfNew(s);
  } catch (const std::exception& e) {
    s.Log()("统计设备版本分布失败：{{err}}", "err", std::string(e.what()));
  }
  auto totals = std::make_shared<OutcomeTotals>();
  try {
    readTotals(s, *totals, "", {});
  } catch (const std::exception& e) {
    s.Log()("读取固件升级结果计数失败：{{err}}", "err", std::string(e.what()));
  }
  auto handle = std::make_shared<CollectorHandle>();
  handle->id = zep::metrics::AddCollector([totals](std::vector<zep::metrics::Sample>& out) { totals->Samples(out); });
  return [&s, failAfter, totals, handle, times](std::vector<CheckRecord>& batch) {
    writeBatch(s, batch, failAfter, *totals, times);
  };
}

}  // namespace fwmgr::internal
