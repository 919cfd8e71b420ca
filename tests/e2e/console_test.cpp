// The administration console in headless Chromium (ui/tests/console.mjs, driven by playwright-core) against the
// real service serving the built console, with the database and the peer stand-ins of the harness. The browser
// script checks what the pages show; this test seeds what it needs and checks what the clicks changed.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fw_support.h"
#include "harness.h"
#include "zep/testing/http_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace fw;

const fs::path kUi = fs::path(TOLVA_SOURCE_DIR) / "ui";
const fs::path kDist = kUi / "dist";

// The package the browser script uploads: byte i is i mod 251.
constexpr const char* kPackage = "AppA_12.2.0.1-e2e.apk";
constexpr std::size_t kPackageSize = 2621440 + 4321;

StackOptions consoleStack() {
  StackOptions o;
  o.guiPath = kDist.string();
  o.fwMgr = "rollout: {fail_after: 1}";  // updates not taken fail after a second (the rollout's halt)
  o.umsUsers = json::array({
      {{"id", 21}, {"login", "chief"}, {"password", "chief-pass"}, {"name", "总管"}, {"realm", "tolva"},
       {"roles", {1, 2, 4, 24}}, {"tokens", {"tok-e2e-chief"}}},
      {{"id", 22}, {"login", "viewer"}, {"password", "viewer-pass"}, {"name", "访客"}, {"realm", "tolva"},
       {"roles", json::array()}, {"tokens", {"tok-e2e-viewer"}}},
      {{"id", 23}, {"login", "publisher"}, {"password", "publisher-pass"}, {"name", "发布员"}, {"realm", "tolva"},
       {"roles", {2}}, {"tokens", {"tok-e2e-publisher"}}},
  });
  o.loginSpec = json::parse(R"({"mfa": 0, "fss": 0, "auths": [{"id": 1, "type": "password", "args": [
      {"id": "login", "type": "text", "label": "账号", "hint": "登录账号",
       "rules": [{"regex": "^.{1,64}$", "mesg": "登录账号不能为空"}]},
      {"id": "password", "type": "password", "label": "密码"}]}]})");
  return o;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Runs a shell command; its exit status and what it printed.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs ui/tests/NAME.mjs against the service with its screenshots in a fresh folder shots; what it printed goes
// to the test's output. Its exit status.
int browse(const std::string& name, const fs::path& shots) {
  fs::remove_all(shots);
  const std::string base = "http://127.0.0.1:" + std::to_string(Stack::Get()->Port());
  auto [status, out] = run("cd " + quote(kUi.string()) + " && node tests/" + name + ".mjs " + quote(base) + " " +
                           quote(shots.string()));
  std::printf("%s", out.c_str());
  return status;
}

class ConsoleTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    for (const char* t : {"rel_fw", "pub_fw", "fwver_interim", "fw_rollout", "oplog", "oplog_idx", "rel_app", "pub_app",
                          "pub_app_user", "pub_app_stage"}) {
      db().Exec(std::string("DELETE FROM ") + t);
    }
    for (const auto& [full, state] : {std::pair{"1.0.0", 3}, std::pair{"2.0.0", 1}}) {
      db().Exec("INSERT INTO pub_fw (full_ver,public,memo) VALUES (?,?,?)", full, state,
                json::array({std::string("notes of ") + full}).dump());
      db().Exec("INSERT INTO rel_fw (full_ver,part_ver,part_type,model,fmodel) VALUES (?,?,'ap','DEFAULT','')",
                full, full);
      db().Exec("INSERT INTO rel_fw (full_ver,part_ver,part_type,model,fmodel) VALUES (?,'0.5.0','mcu','X1','')",
                full);
    }
    // A release of AppB published to one phone only: the console withdraws it.
    db().Exec("INSERT INTO rel_app (prod,rev,src,memo,creator) VALUES ('AppB',3,'AppB_3.1.0.apk','',21)");
    auto pub = db().Exec("INSERT INTO pub_app (prod,rev,forced,memo,creator) VALUES ('AppB',3,1,'灰度测试',21)");
    db().Exec("INSERT INTO pub_app_user (pub_id,phone) VALUES (?,'13800000009')", pub.last_insert_id);
  }
};

// What the browser needs is there: missing tools fail the test, since scripts/deps installs them.
TEST_F(ConsoleTest, ToolsAndBuiltConsole) {
  EXPECT_EQ(run("command -v node").first, 0) << "node is missing (scripts/deps installs it)";
  EXPECT_TRUE(fs::exists(getenv("CHROMIUM") ? getenv("CHROMIUM") : "/usr/bin/chromium"))
      << "chromium is missing (scripts/deps installs it)";
  EXPECT_TRUE(fs::exists(kUi / "node_modules" / "playwright-core")) << "run scripts/deps (npm ci in ui/)";
  ASSERT_TRUE(fs::exists(kDist / "index.html")) << "the console is not built: run scripts/ui";
}

// The service serves the built files at "/" (the console routes by the URL's fragment, so one page is all it
// needs), and "/api/version" names the build.
TEST_F(ConsoleTest, ServedFromGuiPath) {
  ASSERT_TRUE(fs::exists(kDist / "VERSION")) << "the console is not built: run scripts/ui";
  zep::testing::Client c(Stack::Get()->Port());
  auto index = c.Do("GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, slurp(kDist / "index.html"));
  for (const auto& e : fs::directory_iterator(kDist / "assets")) {
    auto r = c.Do("GET", "/assets/" + e.path().filename().string());
    EXPECT_EQ(r.status, 200) << e.path();
    EXPECT_EQ(r.body.size(), fs::file_size(e.path())) << e.path();
  }
  Answer v = Call("GET", "/api/version");
  EXPECT_EQ(v.data()["gui"], trim(slurp(kDist / "VERSION")));
  EXPECT_NE(v.data()["gui"], "unknown");
}

TEST_F(ConsoleTest, BrowserScenarios) {
  ASSERT_TRUE(fs::exists(kDist / "index.html")) << "the console is not built: run scripts/ui";
  Answer act = Call("POST", "/api/device/active",
                    {{"sid", "1001"}, {"secret", kSecretA}, {"sn", "BS1-24A1-00001"}, {"netid", "B:n1"},
                     {"operate", "ask"}});
  ASSERT_EQ(act.code(), 200) << act.raw;

  const fs::path shots = fs::current_path() / "console-screenshots";
  const int status = browse("console", shots);
  ASSERT_EQ(status, 0) << "browser scenarios failed; screenshots in " << shots;

  // The distributor the form created, with its two products.
  EXPECT_EQ(count("SELECT COUNT(*) FROM distributor WHERE id=2001 AND name='西部渠道'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM distrib_app WHERE distrib=2001 AND appid IN ('AppA','AppC')"), 2);
  // The refused deletion left 1001 in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM distributor WHERE id=1001"), 1);

  // The package arrived whole despite the dropped chunk, was registered and published to everybody.
  const fs::path pkg = serviceFolder() / "store" / "app" / "AppA" / kPackage;
  EXPECT_EQ(md5Hex(slurpFile(pkg)), md5Hex(pattern(kPackageSize))) << pkg;
  EXPECT_EQ(count("SELECT COUNT(*) FROM rel_app WHERE prod='AppA' AND rev=12 AND memo='浏览器测试' AND creator=21"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_app WHERE prod='AppA' AND rev=12 AND memo='全员升级'"), 1);
  // Published again in three stages, halted, resumed and advanced to the last.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_app_stage WHERE prod='AppA' AND rev=12 AND stage=2 AND state=0"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE action='pub_app_mgr'"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_app_user"), 0);
  // The gray publication was withdrawn; its release stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_app WHERE prod='AppB'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rel_app WHERE prod='AppB' AND rev=3"), 1);
  // The distributor 2001 was not replaced by the second form with its code.
  EXPECT_EQ(count("SELECT COUNT(*) FROM distrib_app WHERE distrib=2001 AND appid='AppB'"), 0);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(serviceFolder() / "queue", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    EXPECT_NE(it->path().filename().string().rfind(kPackage, 0), 0u) << "chunk left in the queue: " << it->path();
  }

  // One step of the release state, logged for the operator.
  EXPECT_EQ(count("SELECT public FROM pub_fw WHERE full_ver='2.0.0'"), 2);
  EXPECT_EQ(count("SELECT public FROM pub_fw WHERE full_ver='1.0.0'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE action='fw_ver_mgr' AND oper_name='总管' AND oper_id=21"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fwver_interim WHERE full_ver='1.0.0'"), 1);
  // The rollout made and moved by its buttons: made, halted, resumed, advanced, aborted, each logged.
  EXPECT_EQ(count("SELECT state FROM fw_rollout WHERE full_ver='2.0.0'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE action='fw_rollout_mgr' AND oper_name='总管' AND oper_id=21 AND "
                  "props LIKE '%\"result\":\"success\"%'"),
            5);

  for (const char* name : {"01-login-1280x800.png", "07-releases-1280x800.png", "09-oplog-1280x800.png",
                           "1x-oplog-390x844.png"}) {
    EXPECT_TRUE(fs::exists(shots / name)) << name;
  }
}

// The Fleet page: a fleet of 22 devices of a model of its own checks in through the update endpoint, and the
// browser reads the bars, the not-seen count and the device list (ui/tests/fleet.mjs).
TEST_F(ConsoleTest, FleetPage) {
  ASSERT_TRUE(fs::exists(kDist / "index.html")) << "the console is not built: run scripts/ui";
  db().Exec("DELETE FROM fw_device");
  db().Exec("DELETE FROM fw_fleet");
  for (const auto& [full, state, mcu] : {std::tuple{"7.0.0", 2, "0.9.0"}, std::tuple{"7.2.0", 3, "0.9.2"}}) {
    db().Exec("INSERT INTO pub_fw (full_ver,public,memo) VALUES (?,?,'[]')", full, state);
    db().Exec("INSERT INTO rel_fw (full_ver,part_ver,part_type,model,fmodel) VALUES (?,?,'ap','DEFAULT','')", full,
              full);
    db().Exec("INSERT INTO rel_fw (full_ver,part_ver,part_type,model,fmodel) VALUES (?,?,'mcu','F9','')", full, mcu);
  }
  auto serial = [](int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "F9-2401-%05d", n);
    return std::string(buf);
  };
  for (int n = 1; n <= 22; ++n) {
    Call("GET", "/api/upd/fw",
         {{"sn", serial(n)}, {"ver", n <= 12 ? "mcu:0.9.0,rom:7.0.0,app:7.0.0" : "mcu:0.9.2,rom:7.2.0,app:7.2.0"}});
  }
  // One writer in queue order: the last device's row means every row is in.
  ASSERT_TRUE(waitFor([&] { return count("SELECT COUNT(*) FROM fw_device WHERE board_sn='F9-2401-00022'") == 1; },
                      std::chrono::seconds(20)));
  ASSERT_EQ(count("SELECT COUNT(*) FROM fw_device"), 22);
  db().Exec("UPDATE fw_device SET last_seen=last_seen - INTERVAL 40 DAY WHERE board_sn=?", serial(1));

  const fs::path shots = fs::current_path() / "fleet-screenshots";
  const int status = browse("fleet", shots);
  ASSERT_EQ(status, 0) << "fleet page checks failed; screenshots in " << shots;
  EXPECT_TRUE(fs::exists(shots / "fleet-1280x800.png"));
}

// A staged rollout made and advanced in the browser, halted by devices that never take the update, and resumed
// by its button (ui/tests/rollout.mjs).
TEST_F(ConsoleTest, RolloutHaltedByAFailingCohort) {
  ASSERT_TRUE(fs::exists(kDist / "index.html")) << "the console is not built: run scripts/ui";
  db().Exec("DELETE FROM fw_outcome");
  db().Exec("DELETE FROM fw_device");
  db().Exec("UPDATE pub_fw SET public=2 WHERE full_ver='2.0.0'");

  const fs::path shots = fs::current_path() / "rollout-screenshots";
  const int status = browse("rollout", shots);
  ASSERT_EQ(status, 0) << "rollout checks failed; screenshots in " << shots;
  EXPECT_TRUE(fs::exists(shots / "rollout-halted-1280x800.png"));

  // Running again in its second stage, the halt counted afresh from the resume.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fw_rollout WHERE full_ver='2.0.0' AND state=0 AND stage=1"), 1);
  std::vector<json> moves;
  sqo::FetchRow(db().Query("SELECT oper_id,props FROM oplog WHERE action='fw_rollout_mgr' ORDER BY id"),
                [&](const sqo::Record& r) {
                  json p = json::parse(r.Str("props"), nullptr, false);
                  p["oper_id"] = r.Int("oper_id");
                  moves.push_back(p);
                  return true;
                });
  ASSERT_EQ(moves.size(), 4u);
  // Made, advanced and resumed by the operator; halted by the task with the second stage's figures.
  EXPECT_EQ(moves[0]["oper_id"], 21);
  EXPECT_EQ(moves[1].value("op", ""), "advance");
  EXPECT_EQ(moves[2].value("auto", ""), "1");
  EXPECT_EQ(moves[2].value("stage", ""), "2");
  EXPECT_GT(std::stoll(moves[2].value("failed", "0")), 0);
  EXPECT_EQ(moves[2].value("succeeded", ""), "0");
  EXPECT_EQ(moves[3].value("op", ""), "resume");
  EXPECT_EQ(moves[3]["oper_id"], 21);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new e2e::Stack(e2e::consoleStack()));
  return RUN_ALL_TESTS();
}
