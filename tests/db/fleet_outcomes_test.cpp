// Outcome counts of a whole simulated fleet through the table sink and the rollout task: 10,000 devices on
// three versions, a staged rollout of the newest with an interim step, a failing lot that halts it, devices
// that roll back, and offers left pending. Every device follows a scripted story whose outcomes are tallied
// here as the story is written, so that the counts expected are not computed by the code under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "module_options.h"
#include "fwmgr/fwmgr.h"
#include "fwmgr/internal/fleet.h"
#include "fwmgr/internal/rollout.h"
#include "fwmgr/internal/state.h"
#include "vela/oplog.h"

namespace persist {
namespace {

using fwmgr::internal::CheckRecord;
using fwmgr::internal::Instant;

const Instant kT0{std::chrono::sys_days{std::chrono::year{2026} / 5 / 1}};
const std::string kV1 = "1.0.0", kV2 = "2.0.0", kV3 = "3.0.0";  // kV2: public, and the interim step to kV3
constexpr int kDevices = 10000;
constexpr int kFailAfterHours = 6;
// The phases, in hours: stage 1 is offered from 0, the task runs at 10 (stage 1 -> 2), stage 2 is offered
// from 10, the task runs at 30 (halt), and the checks after the halt end before 50.
constexpr int kTick1 = 10, kTick2 = 30, kEnd = 50;

// A small seeded generator, the same on every platform.
struct SplitMix {
  std::uint64_t x;
  std::uint64_t next() {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

enum Kind { kOffered = 0, kSucceeded = 1, kFailed = 2 };
using Key = std::pair<std::string, std::string>;  // target, step
using Tally = std::map<Key, std::array<std::int64_t, 3>>;

struct Event {
  int minute;
  Key key;
  Kind kind;
};

// The checks of the fleet and the outcomes each story calls for, with when they happen.
struct Fleet {
  std::vector<CheckRecord> checks;
  std::vector<Event> events;
  std::map<std::string, std::string> runs;  // serial -> full version at its last check
  std::map<std::string, std::string> model;

  // One check at minute m of device sn, running full, for target, offered step (if any).
  void check(const std::string& sn, const std::string& fmodel, int m, const std::string& full,
             const std::string& target, std::optional<std::string> offered) {
    CheckRecord r;
    r.serial = sn;
    r.model = "X1";
    r.fmodel = fmodel;
    r.reported = {{"mcu", "0.1.0"}, {"app", full}};
    r.full = full;
    r.target = target;
    r.offered = std::move(offered);
    r.at = kT0 + std::chrono::minutes(m);
    checks.push_back(std::move(r));
    runs[sn] = full;
  }
  void expect(int m, const std::string& target, const std::string& step, Kind k) {
    events.push_back({m, {target, step}, k});
  }
  Tally tallyBefore(int minute) const {
    Tally t;
    for (const auto& e : events) {
      if (e.minute < minute) ++t[e.key][e.kind];
    }
    return t;
  }
};

// Sums a tally's steps for one target.
fwmgr::internal::Counts targetCounts(const Tally& t, const std::string& target) {
  fwmgr::internal::Counts c;
  for (const auto& [key, n] : t) {
    if (key.first != target) continue;
    c.offered += n[kOffered];
    c.succeeded += n[kSucceeded];
    c.failed += n[kFailed];
  }
  return c;
}

enum class Story { Take, Skip, Late, Silent, Stuck, RollBack, Early };

// A device inside a stage of the kV3 rollout, offered its first step at minute m.
// After the halt (minute kTick2 on) it is offered what it would be without kV3: kV2, or nothing on kV2.
void inStage(Fleet& f, const std::string& sn, const std::string& fmodel, const std::string& v0, Story story, int m) {
  constexpr int h = 60;
  const std::string step = v0 == kV1 ? kV2 : kV3;  // the first step toward kV3
  const std::string& target = kV3;  // while the rollout offers it
  auto afterHalt = [&](const std::string& running) {
    return running == kV1 ? std::optional<std::string>(kV2) : std::nullopt;
  };
  f.check(sn, fmodel, m, v0, target, step);
  f.expect(m, target, step, kOffered);
  switch (story) {
    case Story::Take:
      // Each step taken at the next check.
      if (v0 == kV1) {
        f.check(sn, fmodel, m + h, kV2, target, kV3);
        f.expect(m + h, target, kV2, kSucceeded);
        f.expect(m + h, target, kV3, kOffered);
      }
      f.check(sn, fmodel, m + 2 * h, kV3, target, std::nullopt);
      f.expect(m + 2 * h, target, kV3, kSucceeded);
      break;
    case Story::Skip:
      // Found on the target itself at the next check, past the interim step if one was offered: the step
      // counts as taken.
      f.check(sn, fmodel, m + h, kV3, target, std::nullopt);
      f.expect(m + h, target, step, kSucceeded);
      break;
    case Story::Late: {
      // One check on the old version, then the step taken only after the halt.
      f.check(sn, fmodel, m + h, v0, target, std::nullopt);
      const int at = kTick2 * h + 90;
      f.check(sn, fmodel, at, step, step == kV3 ? kV3 : kV2, std::nullopt);
      f.expect(at, target, step, kSucceeded);
      break;
    }
    case Story::Silent:
      break;  // never seen again: pending
    case Story::Stuck: {
      // Checks at +2 h and +7 h on the old version: the second is past the limit and the second since the
      // offer, so the step fails there, and the same check's offer opens anew. One more check after the halt
      // is past the limit again but only the first since the new offer: pending.
      f.check(sn, fmodel, m + 2 * h, v0, target, step);
      const int fails = m + (kFailAfterHours + 1) * h;
      f.check(sn, fmodel, fails, v0, target, step);
      f.expect(fails, target, step, kFailed);
      f.expect(fails, target, step, kOffered);
      const int again = kTick2 * h + 3 * h;
      const auto offer = afterHalt(v0);
      f.check(sn, fmodel, again, v0, kV2, offer);
      break;
    }
    case Story::RollBack:
      // On kV2 with the kV3 step open, then found below kV2: the step fails at once, whatever its age.
      if (v0 == kV1) {
        f.check(sn, fmodel, m + h, kV2, target, kV3);
        f.expect(m + h, target, kV2, kSucceeded);
        f.expect(m + h, target, kV3, kOffered);
      }
      f.check(sn, fmodel, m + 2 * h, kV1, target, kV2);
      f.expect(m + 2 * h, target, kV3, kFailed);
      f.expect(m + 2 * h, target, kV2, kOffered);
      break;
    case Story::Early:
      // Two checks on the old version, both before the limit: pending.
      f.check(sn, fmodel, m + h, v0, target, step);
      f.check(sn, fmodel, m + 2 * h, v0, target, step);
      break;
  }
}

// A device outside every stage reached: offered kV2 (the public version) when it runs kV1.
void outside(Fleet& f, SplitMix& rng, const std::string& sn, const std::string& v0) {
  constexpr int h = 60;
  const int m = rng.below(kEnd * h - 2 * h);
  if (v0 != kV1) {
    f.check(sn, "X1-A", m, v0, kV2, std::nullopt);
    return;
  }
  f.check(sn, "X1-A", m, kV1, kV2, kV2);
  f.expect(m, kV2, kV2, kOffered);
  switch (rng.below(4)) {
    case 0:
    case 1:
      f.check(sn, "X1-A", m + h, kV2, kV2, std::nullopt);
      f.expect(m + h, kV2, kV2, kSucceeded);
      break;
    case 2:
      // Still on kV1 an hour later: pending.
      f.check(sn, "X1-A", m + h, kV1, kV2, kV2);
      break;
    default:
      break;
  }
}

Story healthy(SplitMix& rng) {
  const int x = rng.below(100);
  if (x < 78) return Story::Take;
  if (x < 84) return Story::Skip;
  if (x < 88) return Story::Late;
  if (x < 91) return Story::Silent;
  if (x < 94) return Story::Stuck;
  if (x < 97) return Story::RollBack;
  return Story::Early;
}

Story failing(SplitMix& rng) {
  const int x = rng.below(100);
  if (x < 50) return Story::RollBack;
  if (x < 85) return Story::Stuck;
  if (x < 95) return Story::Silent;
  return Story::Take;
}

Fleet makeFleet(std::uint64_t seed) {
  SplitMix rng{seed};
  Fleet f;
  for (int i = 0; i < kDevices; ++i) {
    const std::string sn = "X1-2405-" + std::to_string(100000 + i);
    const int v = rng.below(10);
    const std::string v0 = v < 4 ? kV1 : v < 9 ? kV2 : kV3;
    const int place = rng.below(10000);  // basis points, as a stage's share
    if (v0 == kV3) {
      f.check(sn, "X1-A", rng.below(kEnd * 60), kV3, kV3, std::nullopt);
    } else if (place < 1000) {
      inStage(f, sn, "X1-A", v0, healthy(rng), rng.below(60));
    } else if (place < 5000) {
      // A lot of the second stage's devices fails to take the update.
      const bool bad = rng.below(100) < 35;
      inStage(f, sn, bad ? "X1-B" : "X1-A", v0, bad ? failing(rng) : healthy(rng), kTick1 * 60 + rng.below(60));
    } else {
      outside(f, rng, sn, v0);
    }
  }
  std::stable_sort(f.checks.begin(), f.checks.end(),
                   [](const CheckRecord& a, const CheckRecord& b) { return a.at < b.at; });
  return f;
}

Tally tableTally(sqo::DB& db) {
  Tally t;
  sqo::FetchRow(db.Query("SELECT target,step,offered,succeeded,failed FROM fw_outcome"), [&](const sqo::Record& r) {
    t[{r.Str("target"), r.Str("step")}] = {r.Int("offered"), r.Int("succeeded"), r.Int("failed")};
    return true;
  });
  return t;
}

struct RolloutRow {
  int stage = -1, state = -1;
  fwmgr::internal::Counts base;
};

RolloutRow rolloutRow(sqo::DB& db, const std::string& table) {
  RolloutRow row;
  sqo::FetchRow(db.Query("SELECT stage,state,base_offered,base_succeeded,base_failed FROM " + table + " WHERE full_ver=?",
                         kV3),
                [&](const sqo::Record& r) {
                  row.stage = static_cast<int>(r.Int("stage"));
                  row.state = static_cast<int>(r.Int("state"));
                  row.base = {r.Int("base_offered"), r.Int("base_succeeded"), r.Int("base_failed")};
                  return true;
                });
  return row;
}

std::string str(const fwmgr::internal::Counts& c) {
  return std::to_string(c.offered) + "/" + std::to_string(c.succeeded) + "/" + std::to_string(c.failed);
}

TEST(FleetOutcomes, TenThousandDevicesCountedExactlyAndTheFailingLotHaltsTheRollout) {
  PERSIST_REQUIRE_DB(db);
  fwmgr::Options o = ModuleOptions();  // nothing recorded: the sink below is driven by hand
  fwmgr::Deps deps;
  deps.db = db;
  fwmgr::Module module(deps, o);  // makes the tables
  module.Stop();                   // and moves no rollout by its own timer
  // Every module of this process ticks its rollout table on a timer; the one below is ticked by hand only.
  const std::string rolloutTable = "fw_rollout_by_hand";
  db->Exec("DROP TABLE IF EXISTS " + rolloutTable);
  db->Exec("CREATE TABLE " + rolloutTable + " LIKE " + module.TableName("fw_rollout"));
  // The module's own rollout table too: its timer would move a rollout another test left there, on these counts.
  for (const char* t : {"fw_device", "fw_outcome", "fw_fleet", "fw_fleet_distrib", "fw_rollout"}) {
    db->Exec("DELETE FROM " + module.TableName(t));
  }
  ASSERT_FALSE(vela::InitOpLogger(db, "oplog", 30));  // where the automatic moves are logged
  db->Exec("DELETE FROM oplog WHERE action='fw_rollout_mgr'");
  fwmgr::internal::State state;
  state.deps = deps;
  for (const char* t : {"rel_fw", "pub_fw", "pub_fw_device", "fwver_interim", "fwver_mismatch", "fwmgr_lease",
                        "fw_device", "fw_outcome", "fw_fleet", "fw_fleet_distrib"}) {
    state.tables[t] = module.TableName(t);
  }
  state.tables["fw_rollout"] = rolloutTable;
  auto sink = fwmgr::internal::FleetTableSink(state, std::chrono::hours(kFailAfterHours));
  // Not started; its moves happen at the checks' simulated time, which a stage's start is compared with.
  Instant simulated = kT0;
  fwmgr::internal::Rollouts rollouts(state, std::chrono::seconds(1), [&] { return simulated; });

  // Stages with no minimum duration, so that the figures alone move the rollout.
  constexpr int kSuccessPct = 80, kErrorPct = 10;
  db->Exec(
      "INSERT INTO " + rolloutTable +
          " (full_ver,prev_ver,stages,success_pct,error_pct,stage,state,stage_at) VALUES (?,?,?,?,?,0,0,?)",
      kV3, kV2, "10:0,50:0,100:0", kSuccessPct, kErrorPct, sqo::Time::Local(kT0));

  const Fleet fleet = makeFleet(20260501);
  std::size_t next = 0;
  // Feeds the checks before minute m in batches of the writer's size; the simulated time is then minute m.
  auto feedUntil = [&](int minute) {
    const Instant until = kT0 + std::chrono::minutes(minute);
    simulated = until;
    while (next < fleet.checks.size() && fleet.checks[next].at < until) {
      std::vector<CheckRecord> batch;
      while (batch.size() < 1000 && next < fleet.checks.size() && fleet.checks[next].at < until) {
        batch.push_back(fleet.checks[next++]);
      }
      sink(batch);
    }
  };
  auto reaches = [](std::int64_t part, std::int64_t whole, int pct) { return whole > 0 && part * 100 >= pct * whole; };

  // Stage 1: healthy; it advances, and the second stage counts from the totals then.
  feedUntil(kTick1 * 60);
  const auto at1 = targetCounts(fleet.tallyBefore(kTick1 * 60), kV3);
  ASSERT_FALSE(reaches(at1.failed, at1.offered, kErrorPct)) << str(at1);
  ASSERT_TRUE(reaches(at1.succeeded, at1.offered, kSuccessPct)) << str(at1);
  rollouts.Tick();
  RolloutRow row = rolloutRow(*db, rolloutTable);
  EXPECT_EQ(row.state, 0);
  EXPECT_EQ(row.stage, 1);
  EXPECT_EQ(row.base, at1) << str(row.base) << " against " << str(at1);

  // Stage 2 with the failing lot: halted, and the log entry carries the stage's own figures.
  feedUntil(kTick2 * 60);
  const auto stage2 = targetCounts(fleet.tallyBefore(kTick2 * 60), kV3) - at1;
  ASSERT_TRUE(reaches(stage2.failed, stage2.offered, kErrorPct)) << str(stage2);
  rollouts.Tick();
  row = rolloutRow(*db, rolloutTable);
  EXPECT_EQ(row.state, 1);
  EXPECT_EQ(row.stage, 1);
  EXPECT_EQ(row.base, at1) << "a halt keeps the stage's start";
  std::vector<nlohmann::json> entries;
  sqo::FetchRow(db->Query("SELECT props FROM oplog WHERE action='fw_rollout_mgr' ORDER BY id"),
                [&](const sqo::Record& r) {
                  entries.push_back(nlohmann::json::parse(r.Str("props"), nullptr, false));
                  return true;
                });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].value("auto", ""), "1");
  EXPECT_EQ(entries[0].value("stage", ""), "1");
  EXPECT_EQ(entries[0].value("offered", ""), std::to_string(at1.offered));
  EXPECT_EQ(entries[0].value("succeeded", ""), std::to_string(at1.succeeded));
  EXPECT_EQ(entries[0].value("failed", ""), std::to_string(at1.failed));
  EXPECT_EQ(entries[1].value("auto", ""), "1");
  EXPECT_EQ(entries[1].value("stage", ""), "2");
  EXPECT_EQ(entries[1].value("offered", ""), std::to_string(stage2.offered));
  EXPECT_EQ(entries[1].value("succeeded", ""), std::to_string(stage2.succeeded));
  EXPECT_EQ(entries[1].value("failed", ""), std::to_string(stage2.failed));

  // After the halt the open offers go on resolving; the rollout stays halted.
  feedUntil(kEnd * 60);
  ASSERT_EQ(next, fleet.checks.size());
  rollouts.Tick();
  row = rolloutRow(*db, rolloutTable);
  EXPECT_EQ(row.state, 1);
  EXPECT_EQ(row.stage, 1);

  // Every target and step, exactly.
  const Tally want = fleet.tallyBefore(kEnd * 60 + 1);
  const Tally got = tableTally(*db);
  EXPECT_EQ(got, want);
  for (const auto& [key, n] : want) {
    const auto it = got.find(key);
    const std::array<std::int64_t, 3> g = it == got.end() ? std::array<std::int64_t, 3>{} : it->second;
    EXPECT_EQ(g, n) << "target " << key.first << " step " << key.second << ": offered/succeeded/failed " << g[0]
                    << "/" << g[1] << "/" << g[2] << ", expected " << n[0] << "/" << n[1] << "/" << n[2];
  }
  // The scenario reaches every kind of count on the rolled-out target's steps and on the public one's.
  for (const Key& k : {Key{kV3, kV2}, Key{kV3, kV3}}) {
    EXPECT_GT(want.at(k)[kSucceeded], 0);
    EXPECT_GT(want.at(k)[kFailed], 0);
    EXPECT_GT(want.at(k)[kOffered], want.at(k)[kSucceeded] + want.at(k)[kFailed]) << "some pending";
  }
  EXPECT_GT(want.at({kV2, kV2})[kSucceeded], 0);

  // What is still pending is what the device rows hold open.
  Tally open;
  sqo::FetchRow(db->Query("SELECT open_target,open_ver,COUNT(*) AS n FROM fw_device WHERE open_ver IS NOT NULL "
                          "GROUP BY open_target,open_ver"),
                [&](const sqo::Record& r) {
                  open[{r.Str("open_target"), r.Str("open_ver")}][kOffered] = r.Int("n");
                  return true;
                });
  Tally pending;
  for (const auto& [key, n] : want) {
    if (const std::int64_t p = n[kOffered] - n[kSucceeded] - n[kFailed]; p != 0) pending[key][kOffered] = p;
  }
  EXPECT_EQ(open, pending);

  // Devices per version, in the device rows and in the fleet tally.
  std::map<std::string, std::int64_t> runs, rows, tally;
  for (const auto& [sn, v] : fleet.runs) ++runs[v];
  sqo::FetchRow(db->Query("SELECT full_ver,COUNT(*) AS n FROM fw_device GROUP BY full_ver"), [&](const sqo::Record& r) {
    rows[r.Str("full_ver")] = r.Int("n");
    return true;
  });
  sqo::FetchRow(db->Query("SELECT full_ver,devices FROM fw_fleet WHERE model='X1' AND devices<>0"),
                [&](const sqo::Record& r) {
                  tally[r.Str("full_ver")] = r.Int("devices");
                  return true;
                });
  EXPECT_EQ(fleet.runs.size(), static_cast<std::size_t>(kDevices));
  EXPECT_EQ(rows, runs);
  EXPECT_EQ(tally, runs);
}

}  // namespace
}  // namespace persist
