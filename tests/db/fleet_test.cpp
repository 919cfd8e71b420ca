// The fleet recorder's table sink on the database: a batch with several checks of one device, and a device
// seen again in a later batch.
#include <gtest/gtest.h>

#include <tuple>

#include "fixture.h"
#include "module_options.h"
#include "fwmgr/fwmgr.h"
#include "fwmgr/internal/fleet.h"
#include "fwmgr/internal/state.h"

namespace persist {
namespace {

using fwmgr::internal::CheckRecord;
using fwmgr::internal::Instant;

const Instant kT0{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};

CheckRecord check(const std::string& sn, const std::string& full, std::optional<std::string> offered, int hour) {
  CheckRecord r;
  r.serial = sn;
  r.model = "X1";
  r.reported = {{"mcu", "0.1.0"}, {"app", full}};
  r.full = full;
  r.target = "3.0.0";
  r.offered = std::move(offered);
  r.at = kT0 + std::chrono::hours(hour);
  return r;
}

TEST(FleetSink, BatchesMoveEachDeviceInCheckOrder) {
  PERSIST_REQUIRE_DB(db);
  fwmgr::Options o = ModuleOptions();  // nothing recorded: the sink below is driven by hand
  fwmgr::Deps deps;
  deps.db = db;
  fwmgr::Module module(deps, o);  // makes the tables
  db->Exec("DELETE FROM fw_device");
  db->Exec("DELETE FROM fw_outcome");
  fwmgr::internal::State state;  // the default table names, as the module above uses them
  state.deps = deps;
  auto sink = fwmgr::internal::FleetTableSink(state, std::chrono::hours(6));

  // A: offered 2.0.0, takes it within the batch and is offered 3.0.0. B: offered 2.0.0, then rolls back.
  std::vector<CheckRecord> first = {check("X1-2401-00011", "1.0.0", "2.0.0", 0),
                                    check("X1-2401-00012", "1.5.0", "2.0.0", 0),
                                    check("X1-2401-00011", "2.0.0", "3.0.0", 1)};
  sink(first);
  // B rolls back; C is new; A checks twice more after the limit, still on 2.0.0: its 3.0.0 step fails.
  std::vector<CheckRecord> second = {check("X1-2401-00012", "1.0.0", std::nullopt, 2),
                                     check("X1-2401-00013", "3.0.0", std::nullopt, 2),
                                     check("X1-2401-00011", "2.0.0", "3.0.0", 8),
                                     check("X1-2401-00011", "2.0.0", "3.0.0", 9)};
  sink(second);

  std::map<std::string, std::array<std::int64_t, 3>> counts;
  sqo::FetchRow(db->Query("SELECT step,offered,succeeded,failed FROM fw_outcome WHERE target='3.0.0'"),
                [&](const sqo::Record& r) {
                  counts[r.Str("step")] = {r.Int("offered"), r.Int("succeeded"), r.Int("failed")};
                  return true;
                });
  // A's failed 3.0.0 step is offered anew on the same check.
  const std::map<std::string, std::array<std::int64_t, 3>> want = {{"2.0.0", {2, 1, 1}}, {"3.0.0", {2, 0, 1}}};
  EXPECT_EQ(counts, want);

  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM fw_device"), 3);
  auto rows = sqo::FetchRows(db->Query(
      "SELECT full_ver,offered,open_ver,open_checks,first_seen<last_seen AS later FROM fw_device WHERE board_sn=?",
      "X1-2401-00011"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Str("full_ver"), "2.0.0");
  EXPECT_EQ(rows[0].Str("offered"), "3.0.0");
  EXPECT_EQ(rows[0].Str("open_ver"), "3.0.0");
  EXPECT_EQ(rows[0].Int("open_checks"), 0);
  EXPECT_EQ(rows[0].Int("later"), 1) << "first seen is kept from the first batch";
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM fw_device WHERE board_sn='X1-2401-00012' AND open_ver IS NULL"), 1);
}

// A batch written after a stage began holds checks made before it (the writer lags its checks by up to a
// second): their events go to the stage's base, so the stage counts only checks made since it began. The
// rollouts are in three states; an ended one is left alone.
TEST(FleetSink, ChecksMadeBeforeAStageBeganStayOutOfItsFigures) {
  PERSIST_REQUIRE_DB(db);
  fwmgr::Options o = ModuleOptions();
  fwmgr::Deps deps;
  deps.db = db;
  fwmgr::Module module(deps, o);
  module.Stop();  // the tables are made; no timer of its own moves the rollouts written below
  for (const char* table : {"fw_device", "fw_outcome", "fw_rollout"})
    db->Exec(std::string("DELETE FROM ") + table);
  const auto began = sqo::Time::Local(kT0 + std::chrono::hours(10));
  // 3.0.0 had seven offers counted when its stage began.
  db->Exec("INSERT INTO fw_outcome (target,step,offered) VALUES ('3.0.0','3.0.0',7)");
  // Running (a base already counted), halted, completed; each stage began at hour 10.
  for (const auto& [ver, state, base] : {std::tuple{"3.0.0", 0, 7}, {"4.0.0", 1, 0}, {"5.0.0", 2, 0}}) {
    db->Exec(
        "INSERT INTO fw_rollout (full_ver,prev_ver,stages,success_pct,error_pct,stage,state,stage_at,"
        "base_offered) VALUES (?,'1.0.0','10:0,100:0',50,50,1,?,?,?)",
        ver, state, began, base);
  }
  fwmgr::internal::State state;
  state.deps = deps;
  auto sink = fwmgr::internal::FleetTableSink(state, std::chrono::hours(6));
  const auto toward = [](const std::string& sn, const std::string& target, const std::string& runs,
                         bool offer, int hour) {
    CheckRecord r = check(sn, runs, offer ? std::optional<std::string>(target) : std::nullopt, hour);
    r.target = target;
    return r;
  };
  // 3.0.0: A and B offered before the stage, C after; D offered and taken before; E offered before, taken
  // after.
  std::vector<CheckRecord> batch = {
      toward("X1-2401-00031", "3.0.0", "1.0.0", true, 9), toward("X1-2401-00032", "3.0.0", "1.0.0", true, 9),
      toward("X1-2401-00033", "3.0.0", "1.0.0", true, 11), toward("X1-2401-00034", "3.0.0", "1.0.0", true, 8),
      toward("X1-2401-00034", "3.0.0", "3.0.0", false, 9), toward("X1-2401-00035", "3.0.0", "1.0.0", true, 9),
      toward("X1-2401-00035", "3.0.0", "3.0.0", false, 12),
      // 4.0.0 (halted): offered before and after; 5.0.0 (completed): offered before.
      toward("X1-2401-00041", "4.0.0", "1.0.0", true, 9), toward("X1-2401-00042", "4.0.0", "1.0.0", true, 10),
      toward("X1-2401-00051", "5.0.0", "1.0.0", true, 9)};
  sink(batch);

  std::map<std::string, std::array<std::int64_t, 3>> base;
  sqo::FetchRow(
      db->Query("SELECT full_ver,base_offered,base_succeeded,base_failed FROM fw_rollout"),
      [&](const sqo::Record& r) {
        base[r.Str("full_ver")] = {r.Int("base_offered"), r.Int("base_succeeded"), r.Int("base_failed")};
        return true;
      });
  const std::map<std::string, std::array<std::int64_t, 3>> want = {
      {"3.0.0", {7 + 4, 1, 0}}, {"4.0.0", {1, 0, 0}}, {"5.0.0", {0, 0, 0}}};
  EXPECT_EQ(base, want);
  // What the stage of 3.0.0 counts: the totals less the base.
  const auto totals = fwmgr::internal::TargetCounts(state, {"3.0.0"})["3.0.0"];
  EXPECT_EQ(totals.offered, 7 + 5);
  EXPECT_EQ(totals.offered - base["3.0.0"][0], 1) << "C's offer alone was made since the stage began";
  EXPECT_EQ(totals.succeeded - base["3.0.0"][1], 1) << "E's success alone";
}

// Counts per (distributor, model, full version) as the distributor tally holds them.
std::map<std::tuple<std::int64_t, std::string, std::string>, std::int64_t> ownerTally(sqo::DB& db) {
  std::map<std::tuple<std::int64_t, std::string, std::string>, std::int64_t> out;
  sqo::FetchRow(db.Query("SELECT distrib,model,full_ver,devices FROM fw_fleet_distrib WHERE devices<>0"),
                [&](const sqo::Record& r) {
                  out[{r.Int("distrib"), r.Str("model"), r.Str("full_ver")}] = r.Int("devices");
                  return true;
                });
  return out;
}

CheckRecord sent(const std::string& board, const std::string& device, const std::string& full, Instant at) {
  CheckRecord r = check(board, full, std::nullopt, 0);
  r.deviceSerial = device;
  r.at = at;
  return r;
}

class FleetOwners : public ::testing::Test {
 protected:
  void SetUp() override {
    db = persist::TestDb();
    if (!db) GTEST_SKIP() << "no database";
    fwmgr::Options o = ModuleOptions();
    deps.db = db;
    deps.ownerTable = "device";
    module = std::make_unique<fwmgr::Module>(deps, o);
    for (const char* t : {"fw_device", "fw_outcome", "fw_fleet", "fw_fleet_distrib", "device"}) {
      db->Exec(std::string("DELETE FROM ") + t);
    }
    db->Exec("INSERT INTO device (serial,distrib) VALUES ('DEV-A1',501),('DEV-A2',501),('DEV-B1',502)");
    state.deps = deps;
    sink = fwmgr::internal::FleetTableSink(state, std::chrono::hours(6));
  }

  std::shared_ptr<sqo::DB> db;
  fwmgr::Deps deps;
  std::unique_ptr<fwmgr::Module> module;
  fwmgr::internal::State state;
  fwmgr::internal::FleetRecorder::Sink sink;
};

TEST_F(FleetOwners, DevicesCountUnderTheDistributorOfTheSerialTheySent) {
  // Board serials differ from the sent ones; DEV-C1 has no device row (yet).
  std::vector<CheckRecord> first = {sent("X1-2401-00021", "DEV-A1", "1.0.0", kT0),
                                    sent("X1-2401-00022", "DEV-A2", "2.0.0", kT0),
                                    sent("X1-2401-00023", "DEV-B1", "1.0.0", kT0),
                                    sent("X1-2401-00024", "DEV-C1", "1.0.0", kT0)};
  sink(first);
  using Key = std::tuple<std::int64_t, std::string, std::string>;
  std::map<Key, std::int64_t> want = {{{501, "X1", "1.0.0"}, 1}, {{501, "X1", "2.0.0"}, 1}, {{502, "X1", "1.0.0"}, 1}};
  EXPECT_EQ(ownerTally(*db), want);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM fw_device WHERE board_sn='X1-2401-00021' AND device_sn='DEV-A1' AND "
                       "distrib=501"),
            1);

  // A1 moves to 2.0.0; C1's device row appears and C1 checks again later: it joins 503.
  db->Exec("INSERT INTO device (serial,distrib) VALUES ('DEV-C1',503)");
  std::vector<CheckRecord> second = {sent("X1-2401-00021", "DEV-A1", "2.0.0", kT0 + std::chrono::hours(1)),
                                     sent("X1-2401-00024", "DEV-C1", "1.0.0", kT0 + std::chrono::hours(1))};
  sink(second);
  want = {{{501, "X1", "2.0.0"}, 2}, {{502, "X1", "1.0.0"}, 1}, {{503, "X1", "1.0.0"}, 1}};
  EXPECT_EQ(ownerTally(*db), want);
  // The tally is what the rows say.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM fw_device WHERE distrib=501 AND full_ver='2.0.0'"), 2);
}

TEST_F(FleetOwners, LastSeenMovesAtMostOnceAMinute) {
  std::vector<CheckRecord> first = {sent("X1-2401-00031", "DEV-A1", "1.0.0", kT0)};
  sink(first);
  auto row = [&] {
    std::string seen, full;
    sqo::FetchRow(db->Query("SELECT CAST(last_seen AS CHAR) AS s,full_ver FROM fw_device WHERE board_sn='X1-2401-00031'"),
                  [&](const sqo::Record& r) {
                    seen = r.Str("s");
                    full = r.Str("full_ver");
                    return true;
                  });
    return std::make_pair(seen, full);
  };
  struct Case {
    const char* name;
    std::chrono::seconds after;
    const char* full;
    bool seenMoves;
  } const cases[] = {
      {"again within the minute, unchanged", std::chrono::seconds(30), "1.0.0", false},
      {"within the minute, a new version: the version is written, last seen kept", std::chrono::seconds(40), "2.0.0",
       false},
      {"unchanged, 59 s after the last write of last seen", std::chrono::seconds(59), "2.0.0", false},
      {"unchanged, past the minute", std::chrono::seconds(61), "2.0.0", true},
      {"a new version past the next minute", std::chrono::seconds(122), "3.0.0", true},
  };
  auto before = row();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CheckRecord> batch = {sent("X1-2401-00031", "DEV-A1", c.full, kT0 + c.after)};
    sink(batch);
    const auto now = row();
    EXPECT_EQ(now.first != before.first, c.seenMoves) << before.first << " -> " << now.first;
    EXPECT_EQ(now.second, c.full);
    before = now;
  }
}

TEST_F(FleetOwners, OpenOfferChecksStopAtTwoAndTheFailureRuleHolds) {
  // Offered 2.0.0 at hour 0; checks at 1, 2, 3 h within the limit; then one after it: failed (checks >= 2).
  std::vector<CheckRecord> offer = {check("X1-2401-00041", "1.0.0", "2.0.0", 0)};
  offer[0].target = "2.0.0";
  sink(offer);
  for (int h : {1, 2, 3}) {
    std::vector<CheckRecord> again = {check("X1-2401-00041", "1.0.0", "2.0.0", h)};
    again[0].target = "2.0.0";
    sink(again);
  }
  EXPECT_EQ(Count(*db, "SELECT open_checks FROM fw_device WHERE board_sn='X1-2401-00041'"), 2);
  EXPECT_EQ(Count(*db, "SELECT failed FROM fw_outcome WHERE target='2.0.0' AND step='2.0.0'"), 0);
  std::vector<CheckRecord> late = {check("X1-2401-00041", "1.0.0", "2.0.0", 7)};
  late[0].target = "2.0.0";
  sink(late);
  EXPECT_EQ(Count(*db, "SELECT failed FROM fw_outcome WHERE target='2.0.0' AND step='2.0.0'"), 1);
}

}  // namespace
}  // namespace persist
