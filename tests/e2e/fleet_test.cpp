// The fleet views against the running service: a small fleet of one model of its own checks in through the
// update endpoint, and the views show what the recorder wrote (devices per version, outcomes, not seen, paging).
#include <set>

#include "fw_support.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace fw;
using namespace std::chrono_literals;

// A model no other test uses, so that the counts per model are this test's own; versions 7.x likewise.
constexpr const char* kModel = "F9";
constexpr const char* kRuns70 = "mcu:0.9.0,rom:7.0.0,app:7.0.0";
constexpr const char* kRuns71 = "mcu:0.9.1,rom:7.1.0,app:7.1.0";
constexpr const char* kRuns72 = "mcu:0.9.2,rom:7.2.0,app:7.2.0";
constexpr int kFleet = 11;

std::string serial(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "F9-2401-%05d", n);
  return buf;
}

class FleetTest : public E2ETest {
 public:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    for (const char* t : {"rel_fw", "pub_fw", "fwver_interim", "fwver_mismatch"}) db().Exec(std::string("DELETE FROM ") + t);
    // The device rows and their tally go together, so the tally stays the count of the rows.
    db().Exec("DELETE FROM fw_device WHERE model=?", kModel);
    db().Exec("DELETE FROM fw_fleet WHERE model=?", kModel);
    db().Exec("DELETE FROM fw_fleet_distrib WHERE model=?", kModel);
    db().Exec("DELETE FROM fw_outcome WHERE target LIKE '7.%'");
    addFull("7.0.0", 2, "7.0.0", "0.9.0");
    addFull("7.1.0", 2, "7.1.0", "0.9.1");
    addFull("7.2.0", 3, "7.2.0", "0.9.2");
  }

  void addFull(const std::string& full, int state, const std::string& ap, const std::string& mcu) {
    db().Exec("INSERT INTO pub_fw (full_ver,public,memo) VALUES (?,?,'[]')", full, state);
    db().Exec("INSERT INTO rel_fw (full_ver,part_ver,part_type,model,fmodel) VALUES (?,?,'ap','DEFAULT','')", full, ap);
    db().Exec("INSERT INTO rel_fw (full_ver,part_ver,part_type,model,fmodel) VALUES (?,?,'mcu',?,'')", full, mcu,
              kModel);
  }

  static void check(int n, const char* ver) {
    Answer a = Call("GET", "/api/upd/fw", {{"sn", serial(n)}, {"ver", ver}});
    ASSERT_NE(a.status, 0) << serial(n);
  }

  // The full version the device row holds ("-" for none), nothing when there is no row.
  std::optional<std::string> fullOf(int n) {
    std::optional<std::string> full;
    sqo::FetchRow(db().Query("SELECT COALESCE(full_ver,'-') AS f FROM fw_device WHERE board_sn=?", serial(n)),
                  [&](const sqo::Record& r) {
                    full = r.Str("f");
                    return true;
                  });
    return full;
  }

  // The recorder writes in queue order with one writer: once the last check is in, every earlier one is.
  bool written(int n, const std::string& full) {
    return waitFor([&] { return fullOf(n) == full; }, 20s);
  }

  // The fleet's first and second checks: 1–5 run 7.0.0, 6–9 run 7.1.0, 10–11 the public 7.2.0; then 1–3 have
  // taken 7.2.0 and 6 has gone back to 7.0.0.
  void checkIn() {
    for (int n = 1; n <= kFleet; ++n) check(n, n <= 5 ? kRuns70 : n <= 9 ? kRuns71 : kRuns72);
    ASSERT_TRUE(written(kFleet, "7.2.0"));
    for (int n = 1; n <= 3; ++n) check(n, kRuns72);
    check(6, kRuns70);
    ASSERT_TRUE(written(6, "7.0.0"));
  }

  static Answer summary(Form form = {}) {
    form.emplace_back("t", kAdminToken);
    return Call("GET", "/api/ui/fleet", form);
  }

  static Answer devices(Form form = {}) {
    form.emplace_back("t", kAdminToken);
    return Call("GET", "/api/ui/fleet/device", form);
  }

  static std::vector<std::string> serials(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& d : a.data()["list"]) out.push_back(d.value("sn", "?"));
    return out;
  }
};

TEST_F(FleetTest, SummaryCountsDevicesPerVersionAndOutcomesExactly) {
  ASSERT_NO_FATAL_FAILURE(checkIn());
  Answer a = summary({{"model", kModel}});
  ASSERT_EQ(a.code(), 200) << a.raw;
  const json& d = a.data();
  EXPECT_EQ(d["devices"], 11);
  ASSERT_EQ(d["models"].size(), 1u) << a.raw;
  EXPECT_EQ(d["models"][0], json({{"devices", 11},
                                  {"model", "F9"},
                                  {"versions",
                                   {{{"devices", 5}, {"ver", "7.2.0"}},
                                    {{"devices", 3}, {"ver", "7.1.0"}},
                                    {{"devices", 3}, {"ver", "7.0.0"}}}}}));
  // The public 7.2.0 was offered to the nine devices not on it; 6 failed by going back and was offered it again.
  const json* v72 = nullptr;
  for (const auto& v : d["versions"]) {
    if (v["ver"] == "7.2.0") v72 = &v;
  }
  ASSERT_NE(v72, nullptr) << a.raw;
  EXPECT_EQ((*v72)["offered"], 10) << a.raw;
  EXPECT_EQ((*v72)["succeeded"], 3);
  EXPECT_EQ((*v72)["failed"], 1);
  EXPECT_EQ((*v72)["pending"], 6);
  ASSERT_EQ((*v72)["steps"].size(), 1u);
  EXPECT_EQ((*v72)["steps"][0], json({{"failed", 1}, {"offered", 10}, {"pending", 6}, {"succeeded", 3}, {"ver", "7.2.0"}}));
  EXPECT_FALSE(v72->contains("stage")) << "no rollout is kept";
  EXPECT_EQ(d["not_seen"], json({{"days", 30}, {"devices", 0}}));

  // The tally is what the device rows say, whatever order the checks came in.
  std::int64_t rows = 0;
  sqo::Scan(db().Query("SELECT COUNT(*) FROM fw_device WHERE model=? AND full_ver='7.2.0'", kModel), rows);
  EXPECT_EQ(rows, 5);
}

TEST_F(FleetTest, SummaryCountsDevicesPerDistributorExactly) {
  // 1–4 belong to 1001, 5–8 to 1002, 9–11 have no device row; 12 checks in by its device serial, which the ERP
  // maps to board F9-2401-00012, and belongs to 1002.
  for (int n = 1; n <= 8; ++n) addDevice(serial(n), {n <= 4 ? 1001 : 1002, "", "", 0});
  addDevice("DEV-24F9-00012", {1002, "", "", 0});
  ASSERT_NO_FATAL_FAILURE(checkIn());
  Answer up = Call("GET", "/api/fwupd", {{"sn", "DEV-24F9-00012"}, {"ver", kRuns71}});
  ASSERT_NE(up.status, 0);
  ASSERT_TRUE(written(12, "7.1.0"));

  Answer a = summary({{"model", kModel}});
  ASSERT_EQ(a.code(), 200) << a.raw;
  const json want = json::parse(R"([
    {"devices": 4, "distrib": 1001, "name": "北方渠道有限公司", "models": [{"devices": 4, "model": "F9", "versions": [
      {"devices": 3, "ver": "7.2.0"}, {"devices": 1, "ver": "7.0.0"}]}]},
    {"devices": 5, "distrib": 1002, "name": "Southern Distribution Ltd", "models": [{"devices": 5, "model": "F9",
      "versions": [{"devices": 3, "ver": "7.1.0"}, {"devices": 2, "ver": "7.0.0"}]}]}
  ])");
  EXPECT_EQ(a.data()["distributors"], want) << a.raw;
  EXPECT_EQ(a.data()["devices"], 12);

  // The row keeps the serial as sent beside the board serial it was looked up as.
  std::string sent;
  sqo::Scan(db().Query("SELECT device_sn FROM fw_device WHERE board_sn=?", serial(12)), sent);
  EXPECT_EQ(sent, "DEV-24F9-00012");

  // Another model's filter leaves this fleet out.
  Answer other = summary({{"model", "ZZ"}});
  ASSERT_EQ(other.code(), 200) << other.raw;
  EXPECT_EQ(other.data()["distributors"], json::array());
}

TEST_F(FleetTest, NotSeenForDays) {
  ASSERT_NO_FATAL_FAILURE(checkIn());
  for (int n : {4, 5, 11}) {
    db().Exec("UPDATE fw_device SET last_seen=last_seen - INTERVAL 40 DAY WHERE board_sn=?", serial(n));
  }
  struct Case {
    const char* days;
    std::int64_t unseen;
  } const cases[] = {{"30", 3}, {"39", 3}, {"41", 0}, {"1", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    Answer s = summary({{"model", kModel}, {"days", c.days}});
    ASSERT_EQ(s.code(), 200) << s.raw;
    EXPECT_EQ(s.data()["not_seen"]["devices"], c.unseen);
  }
  // Without a model: every model's devices, as the table holds them (other tests' models included).
  std::int64_t everyModel = -1;
  sqo::Scan(
      db().Query("SELECT COUNT(*) FROM fw_device IGNORE INDEX (idx_model_seen) WHERE last_seen < NOW(3) - "
                 "INTERVAL 30 DAY"),
      everyModel);
  Answer whole = summary({{"days", "30"}});
  ASSERT_EQ(whole.code(), 200) << whole.raw;
  EXPECT_GE(everyModel, 3);
  EXPECT_EQ(whole.data()["not_seen"]["devices"], everyModel);
  Answer l = devices({{"model", kModel}, {"days", "30"}});
  ASSERT_EQ(l.code(), 200) << l.raw;
  EXPECT_EQ(serials(l), (std::vector<std::string>{serial(4), serial(5), serial(11)}));
  EXPECT_EQ(l.data()["next"], "");
  // Without the filter every device of the model is listed.
  EXPECT_EQ(serials(devices({{"model", kModel}, {"limit", "100"}})).size(), 11u);
}

TEST_F(FleetTest, DeviceListPagesBySerialAndFilters) {
  ASSERT_NO_FATAL_FAILURE(checkIn());
  std::vector<std::string> seen;
  std::string after;
  int pages = 0;
  for (; pages < 10; ++pages) {
    Form f{{"model", kModel}, {"limit", "5"}};
    if (!after.empty()) f.emplace_back("after", after);
    Answer a = devices(f);
    ASSERT_EQ(a.code(), 200) << a.raw;
    const auto page = serials(a);
    EXPECT_LE(page.size(), 5u);
    seen.insert(seen.end(), page.begin(), page.end());
    after = a.data()["next"].get<std::string>();
    if (after.empty()) break;
    EXPECT_EQ(after, page.back());
  }
  EXPECT_EQ(pages, 2);  // 5, 5, 1
  std::vector<std::string> all;
  for (int n = 1; n <= kFleet; ++n) all.push_back(serial(n));
  EXPECT_EQ(seen, all);

  Answer byVer = devices({{"model", kModel}, {"ver", "7.2.0"}});
  ASSERT_EQ(byVer.code(), 200) << byVer.raw;
  EXPECT_EQ(serials(byVer), (std::vector<std::string>{serial(1), serial(2), serial(3), serial(10), serial(11)}));

  // One device as listed: its reported parts, its version and the update offered.
  Answer one = devices({{"model", kModel}, {"ver", "7.0.0"}, {"limit", "1"}, {"after", serial(5)}});
  ASSERT_EQ(one.code(), 200) << one.raw;
  ASSERT_EQ(one.data()["list"].size(), 1u) << one.raw;
  const json& d = one.data()["list"][0];
  EXPECT_EQ(d["sn"], serial(6));
  EXPECT_EQ(d["model"], "F9");
  EXPECT_EQ(d["ver"], "7.0.0");
  EXPECT_EQ(d["mcu"], "0.9.0");
  EXPECT_EQ(d["rom"], "7.0.0");
  EXPECT_EQ(d["app"], "7.0.0");
  EXPECT_EQ(d["offered"], "7.2.0");
  EXPECT_LE(d["first_seen"].get<std::string>().substr(0, 19), d["last_seen"].get<std::string>().substr(0, 19));
  EXPECT_EQ(one.data()["next"], serial(6));
}

TEST_F(FleetTest, BadParametersAndTokens) {
  const std::string longText(65, 'x');
  struct Case {
    const char* path;
    Form form;
  } const cases[] = {
      {"/api/ui/fleet", {{"days", "0"}}},
      {"/api/ui/fleet", {{"days", "3651"}}},
      {"/api/ui/fleet", {{"days", "-1"}}},
      {"/api/ui/fleet", {{"days", "x"}}},
      {"/api/ui/fleet", {{"model", longText}}},
      {"/api/ui/fleet/device", {{"days", "-1"}}},
      {"/api/ui/fleet/device", {{"days", "3651"}}},
      {"/api/ui/fleet/device", {{"limit", "0"}}},
      {"/api/ui/fleet/device", {{"limit", "101"}}},
      {"/api/ui/fleet/device", {{"limit", "1e3"}}},
      {"/api/ui/fleet/device", {{"after", longText}}},
      {"/api/ui/fleet/device", {{"model", longText}}},
      {"/api/ui/fleet/device", {{"ver", std::string(33, '1')}}},
      {"/api/ui/fleet/device", {{"model", "\xff\xfe"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.form[0].first + "=" + c.form[0].second);
    Form f = c.form;
    f.emplace_back("t", kAdminToken);
    Answer a = Call("GET", c.path, f);
    EXPECT_EQ(a.code(), 400) << a.raw;
  }
  for (const char* path : {"/api/ui/fleet", "/api/ui/fleet/device"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Call("GET", path, {}).code(), 400);  // t is required
    EXPECT_EQ(Call("GET", path, {{"t", "no-such-token"}}).code(), 401);
    EXPECT_EQ(Call("GET", path, {{"t", kForeignToken}}).code(), 403);
    EXPECT_EQ(Call("GET", path, {{"t", kAdminToken}}).code(), 200);
  }
}

// A service asked to stop (SIGTERM) right after checks came in: the writer writes them before the process
// ends, instead of losing what waited for its next tick.
TEST_F(FleetTest, AServiceStoppedRightAfterChecksHasWrittenThem) {
  const unsigned short port = zep::testing::FreePort();
  int pid = Stack::Get()->StartAnother((serviceFolder().parent_path() / "fleet-stop").string(), port);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitFor(
      [&] {
        try {
          zep::testing::Client c(port);
          return c.Do("GET", "/api/version").status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      30s));
  constexpr int kFirst = 300, kChecks = 30;
  {
    zep::testing::Client c(port);
    for (int n = kFirst; n < kFirst + kChecks; ++n) {
      const auto r = c.Do("GET", "/api/upd/fw?sn=" + serial(n) + "&ver=" + Escape(kRuns70));
      ASSERT_NE(r.status, 0) << serial(n);
    }
  }
  Stack::Stop(pid);
  std::int64_t rows = -1;
  sqo::FetchRow(db().Query("SELECT COUNT(*) AS n FROM fw_device WHERE board_sn BETWEEN ? AND ?",
                           serial(kFirst), serial(kFirst + kChecks - 1)),
                [&](const sqo::Record& r) {
                  rows = r.Int("n");
                  return true;
                });
  EXPECT_EQ(rows, kChecks) << "checks queued at the stop were lost";
}

}  // namespace
}  // namespace e2e
