// The fleet recorder's table sink on the database: a batch with several checks of one device, and a device
// seen again in a later batch.
#include <gtest/gtest.h>

#include "fixture.h"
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
  fwmgr::Options o;
  o.Record = false;  // the sink below is driven by hand
  o.Licmgr = "http://127.0.0.1:9";
  o.SyncEvery = 3600;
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

}  // namespace
}  // namespace persist
