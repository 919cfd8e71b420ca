// Staged rollouts against the running service: devices inside and outside the stage, an automatic halt by a
// cohort whose updates fail, the operators' moves with their refusals, and the state seen by a process started
// afterwards on the same database. Updates not taken fail after one second here (fail_after).
#include <algorithm>
#include <map>
#include <set>

#include "fw_support.h"
#include "fwmgr/internal/decide.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace fw;
using namespace std::chrono_literals;

constexpr const char* kRuns1 = "mcu:0.5.0,rom:1.0.0,app:1.0.0";
constexpr const char* kRollout = "/api/ui/pub/fw/rollout";
constexpr int kDevices = 200;

json repoData() {
  json files = json::array();
  for (const auto& [ftype, vtype, ver] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ap", "rom", "DEFAULT_2.0.0"}, {"ap", "app", "DEFAULT_2.0.0"}, {"mcu", "ota", "X1_0.6.0"},
           {"ap", "rom", "DEFAULT_3.0.0"}, {"ap", "app", "DEFAULT_3.0.0"}, {"mcu", "ota", "X1_0.7.0"}}) {
    files.push_back({{"ftype", ftype}, {"vtype", vtype}, {"ver", ver}, {"name", ftype + "-" + vtype + "-" + ver + ".bin"},
                     {"content", ver + "\n"}});
  }
  return {{"files", files}};
}

std::string board(int i, int first = 30000) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "X1-2401-%05d", first + i);
  return buf;
}

class FwRolloutTest : public E2ETest {
 public:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    for (const char* t : {"rel_fw", "pub_fw", "fwver_interim", "fwver_mismatch", "fw_rollout", "fw_outcome", "fw_device",
                          "oplog", "oplog_idx"}) {
      db().Exec(std::string("DELETE FROM ") + t);
    }
    peer("fwrepo", "POST", "/debug/reset");
    peer("fwrepo", "POST", "/debug/load", repoData().dump());
    addFull("1.0.0", 2, "1.0.0", "0.5.0");
    addFull("2.0.0", 3, "2.0.0", "0.6.0");
    addFull("3.0.0", 2, "3.0.0", "0.7.0");
  }

  void addFull(const std::string& full, int state, const std::string& ap, const std::string& mcu) {
    db().Exec("INSERT INTO pub_fw (full_ver,public,memo) VALUES (?,?,'[]')", full, state);
    db().Exec("INSERT INTO rel_fw (full_ver,part_ver,part_type,model,fmodel) VALUES (?,?,'ap','DEFAULT','')", full, ap);
    db().Exec("INSERT INTO rel_fw (full_ver,part_ver,part_type,model,fmodel) VALUES (?,?,'mcu','X1','')", full, mcu);
  }

  // The MCU version a device running 1.0.0 is offered: "0.7.0" for 3.0.0, "0.6.0" for 2.0.0.
  static std::string offered(const std::string& sn, unsigned short port = 0, const char* runs = kRuns1) {
    ++checksSent()[port];
    const Answer a = CallAt(port, "GET", "/api/upd/fw", {{"sn", sn}, {"ver", runs}});
    if (a.code() != 200 || !a.data().is_array()) return "code " + std::to_string(a.code());
    for (const auto& p : a.data()) {
      if (p.value("type", "") == "mcu") return p.value("ver", "?");
    }
    return "no mcu";
  }

  static json rollout(const std::string& ver, unsigned short port = 0) {
    const json body = CallAt(port, "GET", kRollout, {{"t", kAdminToken}}).body;
    const json list = body.is_object() ? body.value("data", json()) : json();
    if (list.is_array()) {
      for (const auto& r : list) {
        if (r.value("ver", "") == ver) return r;
      }
    }
    return nullptr;
  }

  static Answer operate(const std::string& op, const std::string& ver = "3.0.0") {
    return Call("PUT", kRollout, {{"t", kAdminToken}, {"ver", ver}, {"op", op}});
  }

  std::vector<json> rolloutLog() {
    std::vector<json> out;
    sqo::FetchRow(db().Query("SELECT props FROM oplog WHERE action='fw_rollout_mgr' ORDER BY id"), [&](const sqo::Record& r) {
      json p = json::parse(r.Str("props"));
      if (p.contains("stages")) out.push_back(p);
      return true;
    });
    return out;
  }

  // Checks sent to each service (0: the stack's), each of which its recorder writes once.
  static std::map<unsigned short, std::int64_t>& checksSent() {
    static std::map<unsigned short, std::int64_t> sent;
    return sent;
  }
  // Waits until every service has written the records of the checks sent to it: outcomes of checks made before
  // a resume or an advance then count in the stage they were made in, not in the next.
  static bool recordsWritten() {
    return waitFor(
        [] {
          for (const auto& [port, sent] : checksSent()) {
            const unsigned short at = port == 0 ? Stack::Get()->Port() : port;
            double done = 0;
            for (const char* series : {"fwmgr_fleet_records_written_total", "fwmgr_fleet_records_dropped_total"}) {
              done += std::max(0.0, MetricValue(at, series));
            }
            if (done < static_cast<double>(sent)) return false;
          }
          return true;
        },
        60s);
  }

  static std::string metrics() {
    zep::testing::Client c(Stack::Get()->Port());
    return c.Do("GET", "/metrics").body;
  }
};

TEST_F(FwRolloutTest, StagedHaltedByAFailingCohortResumedAndKeptAcrossProcesses) {
  // Made before the version is public: the one public then is what the devices outside the stage keep.
  struct Refusal {
    const char* name;
    Form form;
    int code;  // 0: any refusal
  };
  const Refusal refusals[] = {
      {"no such version", {{"t", kAdminToken}, {"ver", "9.9.9"}, {"stages", "100:0"}, {"success", "90"}, {"error", "10"}}, 404},
      {"stages that do not reach every device", {{"t", kAdminToken}, {"ver", "3.0.0"}, {"stages", "10:0,50:0"}, {"success", "90"}, {"error", "10"}}, 400},
      {"a threshold out of range", {{"t", kAdminToken}, {"ver", "3.0.0"}, {"stages", "100:0"}, {"success", "0"}, {"error", "10"}}, 400},
      {"a version public already", {{"t", kAdminToken}, {"ver", "2.0.0"}, {"stages", "100:0"}, {"success", "90"}, {"error", "10"}}, 409},
      {"no token", {{"ver", "3.0.0"}, {"stages", "100:0"}, {"success", "90"}, {"error", "10"}}, 0},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    Answer a = Call("POST", kRollout, r.form);
    EXPECT_NE(a.code(), 200) << a.raw;
    if (r.code != 0) {
      EXPECT_EQ(a.code(), r.code) << a.raw;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM fw_rollout"), 0);

  Answer made = Call("POST", kRollout,
                     {{"t", kAdminToken}, {"ver", "3.0.0"}, {"stages", "10:3600,50:3600,100:0"}, {"success", "90"}, {"error", "30"}});
  ASSERT_EQ(made.code(), 200) << made.raw;
  EXPECT_EQ(Call("POST", kRollout,
                 {{"t", kAdminToken}, {"ver", "3.0.0"}, {"stages", "100:0"}, {"success", "90"}, {"error", "50"}})
                .code(),
            409)
      << "one open rollout per version";
  ASSERT_EQ(Call("POST", "/api/ui/pub/fw", {{"t", kAdminToken}, {"ver", "3.0.0"}, {"public", "3"}}).code(), 200);

  // In the first stage: exactly the devices placed below 10 %, about a tenth; the others stay on 2.0.0.
  std::vector<std::string> cohort;
  for (int i = 0; i < kDevices; ++i) {
    const std::string sn = board(i);
    const bool in = fwmgr::internal::Place(sn, "3.0.0") < 1000;
    EXPECT_EQ(offered(sn), in ? "0.7.0" : "0.6.0") << sn;
    if (in) cohort.push_back(sn);
  }
  ASSERT_GE(cohort.size(), 16u);
  ASSERT_LE(cohort.size(), 24u);
  json r = rollout("3.0.0");
  EXPECT_EQ(r.value("state", ""), "running");
  EXPECT_EQ(r.value("stage", 0), 1);
  EXPECT_EQ(r.value("prev", ""), "2.0.0");

  // The cohort keeps checking in on 1.0.0: its offers fail once older than a second, and the rollout halts
  // itself with the stage's figures.
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& sn : cohort) offered(sn);
        return rollout("3.0.0").value("state", "") == "halted";
      },
      60s))
      << rollout("3.0.0").dump();
  // A failed offer is offered again at once, so the stage's offers exceed the cohort.
  r = rollout("3.0.0");
  EXPECT_GE(r.value("offered", 0), static_cast<std::int64_t>(cohort.size()));
  EXPECT_GE(r.value("failed", 0) * 100, r.value("offered", 0) * 30);
  // The move is written before its log entry.
  std::vector<json> log;
  EXPECT_TRUE(waitFor(
      [&] {
        log = rolloutLog();
        return !log.empty() && log.back().value("auto", "") == "1";
      },
      30s));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().value("auto", ""), "1");
  EXPECT_EQ(log.back().value("target", ""), "3.0.0");
  EXPECT_EQ(log.back().value("stage", ""), "1");
  EXPECT_GE(std::stoll(log.back().value("failed", "0")) * 100, std::stoll(log.back().value("offered", "0")) * 30);
  EXPECT_GT(std::stoll(log.back().value("failed", "0")), 0);

  // The fleet view shows the rollout's stage beside the version's outcome counts.
  {
    const Answer fleet = Call("GET", "/api/ui/fleet", {{"t", kAdminToken}});
    json stage = json::object();
    for (const auto& v : fleet.data()["versions"]) {
      if (v.value("ver", "") == "3.0.0") stage = v.value("stage", json::object());
    }
    EXPECT_EQ(stage.value("stage", 0), 1) << fleet.raw;
    EXPECT_EQ(stage.value("state", ""), "halted") << fleet.raw;
  }

  // The process that halted it serves the halt from its next check on, every device of the cohort included.
  ASSERT_TRUE(waitFor([&] { return metrics().find("fwmgr_rollout_stage{ver=\"3.0.0\",state=\"halted\"} 1") != std::string::npos; }, 30s));
  for (const auto& sn : cohort) EXPECT_EQ(offered(sn), "0.6.0") << sn;

  // Operators' moves, each refused where it does not apply.
  EXPECT_EQ(operate("halt").code(), 409);
  EXPECT_EQ(operate("resume", "1.0.0").code(), 404);
  EXPECT_EQ(operate("restart").code(), 400);
  ASSERT_TRUE(recordsWritten());
  Answer resumed = operate("resume");
  ASSERT_EQ(resumed.code(), 200) << resumed.raw;
  for (const auto& sn : cohort) EXPECT_EQ(offered(sn), "0.7.0") << sn << " after the resume";
  EXPECT_EQ(rollout("3.0.0").value("state", ""), "running") << "a resumed stage counts afresh";

  ASSERT_TRUE(recordsWritten());
  Answer advanced = operate("advance");
  ASSERT_EQ(advanced.code(), 200) << advanced.raw;
  r = rollout("3.0.0");
  EXPECT_EQ(r.value("stage", 0), 2);
  EXPECT_EQ(r.value("percent", 0), 50);
  int in50 = 0;
  const std::set<std::string> first(cohort.begin(), cohort.end());
  for (int i = 0; i < kDevices; ++i) {
    const std::string sn = board(i);
    const std::string got = offered(sn);
    if (got == "0.7.0") ++in50;
    if (first.count(sn)) {
      EXPECT_EQ(got, "0.7.0") << sn << " left the rollout when the share rose";
    }
  }
  EXPECT_GE(in50, kDevices * 45 / 100);
  EXPECT_LE(in50, kDevices * 55 / 100);
  EXPECT_NE(metrics().find("fwmgr_rollout_stage{ver=\"3.0.0\",state=\"running\"} 2"), std::string::npos);

  // Halted again by hand: a process started afterwards on the database holds the cohort back too.
  ASSERT_EQ(operate("halt").code(), 200);
  log = rolloutLog();
  ASSERT_GE(log.size(), 4u);
  const std::vector<std::string> ops = {log[log.size() - 3].value("op", ""), log[log.size() - 2].value("op", ""),
                                        log.back().value("op", "")};
  EXPECT_EQ(ops, (std::vector<std::string>{"resume", "advance", "halt"}));
  EXPECT_EQ(log.back().value("result", ""), "success");
  EXPECT_EQ(log.back().value("stage", ""), "2");

  const unsigned short port = zep::testing::FreePort();
  int pid = Stack::Get()->StartAnother((serviceFolder().parent_path() / "rollout-second").string(), port);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntilAnswering(port, pid, 30s));
  EXPECT_EQ(rollout("3.0.0", port).value("state", ""), "halted");
  EXPECT_EQ(rollout("3.0.0", port).value("stage", 0), 2);
  for (const auto& sn : cohort) EXPECT_EQ(offered(sn, port), "0.6.0") << sn << " on the second process";

  // A resume written by the first process reaches the second within its refresh.
  ASSERT_TRUE(recordsWritten());
  ASSERT_EQ(operate("resume").code(), 200);
  EXPECT_TRUE(waitFor([&] { return offered(cohort.front(), port) == "0.7.0"; }, 30s))
      << offered(cohort.front(), port) << " " << rollout("3.0.0", port).dump();
  Stack::Stop(pid);
  checksSent().erase(port);

  // Aborted: every device back on the previous version, and nothing more to move.
  ASSERT_EQ(operate("abort").code(), 200);
  for (const auto& sn : cohort) EXPECT_EQ(offered(sn), "0.6.0") << sn << " after the abort";
  EXPECT_EQ(operate("resume").code(), 409);
  EXPECT_EQ(rollout("3.0.0").value("state", ""), "aborted");
}

// The cohort takes the update: its stage advances by itself, and the next stage takes in every device.
TEST_F(FwRolloutTest, AStageWhoseUpdatesSucceedAdvancesByItself) {
  ASSERT_EQ(Call("POST", kRollout,
                 {{"t", kAdminToken}, {"ver", "3.0.0"}, {"stages", "10:0,100:0"}, {"success", "60"}, {"error", "90"}})
                .code(),
            200);
  ASSERT_EQ(Call("POST", "/api/ui/pub/fw", {{"t", kAdminToken}, {"ver", "3.0.0"}, {"public", "3"}}).code(), 200);
  std::vector<std::string> cohort, others;
  for (int i = 0; i < kDevices; ++i) {
    const std::string sn = board(i, 40000);
    const bool in = fwmgr::internal::Place(sn, "3.0.0") < 1000;
    ASSERT_EQ(offered(sn), in ? "0.7.0" : "0.6.0") << sn;
    (in ? cohort : others).push_back(sn);
  }
  ASSERT_FALSE(cohort.empty());
  // Nothing has succeeded yet: the stage stays however long it has run.
  EXPECT_EQ(rollout("3.0.0").value("stage", 0), 1);

  // The cohort reports running 3.0.0; once every offer of the stage is taken, the rollout moves on.
  for (const auto& sn : cohort) EXPECT_EQ(offered(sn, 0, "mcu:0.7.0,rom:3.0.0,app:3.0.0"), "code 404");
  ASSERT_TRUE(waitFor([&] { return rollout("3.0.0").value("stage", 0) == 2; }, 30s)) << rollout("3.0.0").dump();
  EXPECT_EQ(rollout("3.0.0").value("state", ""), "running");
  const std::vector<json> log = rolloutLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().value("auto", ""), "1");
  EXPECT_EQ(log.back().value("stage", ""), "1");
  EXPECT_EQ(std::stoll(log.back().value("succeeded", "0")), static_cast<std::int64_t>(cohort.size()));
  EXPECT_EQ(log.back().value("failed", ""), "0");
  for (const auto& sn : others) EXPECT_EQ(offered(sn), "0.7.0") << sn << " in the last stage";
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  e2e::StackOptions options;
  options.fwMgr = "rollout: {fail_after: 1}";
  ::testing::AddGlobalTestEnvironment(new e2e::Stack(options));
  return RUN_ALL_TESTS();
}
