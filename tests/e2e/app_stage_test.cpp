// Staged publishing of app releases against the running service: clients inside and outside the stage,
// halting, resuming, advancing by the operator and by time, and the state seen by other and restarted
// processes on the same database.
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/testing/eventually.h"
#include "harness.h"
#include "tolva/app_stage.h"
#include "zep/testing/http_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOld = "1.5.0";  // the version text of revision 5's package
constexpr const char* kNew = "1.6.0";

// A cli_id whose place for AppA revision 6 lies in [lo, hi) basis points.
std::string clientAt(int lo, int hi) {
  for (int i = 0;; ++i) {
    const std::string id = "139" + std::to_string(10000000 + i);
    const int b = tolva::appstage::Bucket(id, "AppA", 6);
    if (b >= lo && b < hi) return id;
  }
}

class AppStageTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    for (const char* table : {"rel_app", "pub_app", "pub_app_user", "pub_app_stage"}) {
      db().Exec(std::string("DELETE FROM ") + table);
    }
    db().Exec("DELETE FROM oplog WHERE action='pub_app_mgr'");
    for (int rev : {5, 6}) {
      db().Exec("INSERT INTO rel_app (prod,rev,src,memo,creator) VALUES ('AppA',?,?,'',1)", rev,
                "AppA_" + std::to_string(rev) + ".1." + std::to_string(rev) + ".0-r.apk");
    }
    ASSERT_EQ(ui("POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "5"}}).code(), 200);
  }

  Answer ui(const std::string& method, const std::string& path, Form form, const char* token = kAdminToken) {
    form.emplace_back("t", token);
    return Call(method, path, form);
  }
  Answer change(const std::string& op) { return ui("POST", "/api/ui/app/pub/stage", {{"prod", "AppA"}, {"rev", "6"}, {"op", op}}); }

  // The version a client on revision 3 is offered ("" for none), asked of the process on port.
  static std::string offered(const std::string& cliId, unsigned short port = 0) {
    const Form f = {{"product", "AppA"}, {"cli_id", cliId}, {"cur_ver", "3.0"}};
    Answer a = CallAt(port, "GET", "/api/upd/app", f);
    if (a.code() == 404) return "";
    EXPECT_EQ(a.code(), 200) << a.raw;
    return a.code() == 200 ? a.data()["rev"].get<std::string>() : "?";
  }
  std::int64_t logged(const std::string& op, const std::string& result) {
    return count("SELECT COUNT(*) FROM oplog WHERE action='pub_app_mgr' AND JSON_VALUE(props,'$.op')='" + op +
                 "' AND JSON_VALUE(props,'$.result')='" + result + "'");
  }

  const std::string inside_ = clientAt(0, 1000);       // in the 10 % stage
  const std::string middle_ = clientAt(1000, 5000);    // in from the 50 % stage
  const std::string outside_ = clientAt(5000, 10000);  // in only at 100 %
};

TEST_F(AppStageTest, StagesOpenTheReleaseStepByStep) {
  Answer a = ui("POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "6"}, {"stages", "10, 50:1h, 100"}});
  ASSERT_EQ(a.code(), 200) << a.raw;
  EXPECT_EQ(offered(inside_), kNew);
  EXPECT_EQ(offered(middle_), kOld);
  EXPECT_EQ(offered(outside_), kOld);
  // A client without an identifier, and the stable download link, stay on the previous package until 100 %.
  EXPECT_EQ(offered(""), kOld);
  zep::testing::Client c(Stack::Get()->Port());
  EXPECT_EQ(c.Do("GET", "/api/upd/app?product=AppA&cur_ver=").header("location"), "/dl/app/AppA/AppA_5.1.5.0-r.apk");
  // Already on the previous revision, an out-of-stage client has nothing to update.
  EXPECT_EQ(Call("GET", "/api/upd/app", {{"product", "AppA"}, {"cli_id", outside_}, {"cur_ver", "5"}}).code(),
            404);

  // The highest revision a client can name finds nothing above it.
  EXPECT_EQ(Call("GET", "/api/upd/app",
                   {{"product", "AppA"}, {"cli_id", inside_}, {"cur_ver", "9223372036854775807"}})
                .code(),
            404);

  // The listing shows the stage of the staged publication only.
  a = ui("GET", "/api/ui/app/pub", {{"prod", "AppA"}});
  ASSERT_EQ(a.code(), 200) << a.raw;
  for (const auto& row : a.data()["list"]) {
    SCOPED_TRACE(row.dump());
    if (row["rev"] == 5) {
      EXPECT_FALSE(row.contains("stage"));
    } else {
      EXPECT_EQ(row["stage"]["percent"], 10);
      EXPECT_EQ(row["stage"]["state"], "running");
      EXPECT_EQ(row["stage"]["stages"].size(), 3u);
      EXPECT_EQ(row["stage"]["next"], 0);  // the first stage waits for the operator
    }
  }

  // Halted: nobody is offered the release, not even the clients of the stage.
  a = change("halt");
  ASSERT_EQ(a.code(), 200) << a.raw;
  EXPECT_EQ(a.data()["state"], "halted");
  EXPECT_EQ(offered(inside_), kOld);
  EXPECT_EQ(offered(outside_), kOld);
  a = change("halt");
  EXPECT_EQ(a.code(), 409);
  EXPECT_EQ(a.mesg(), "分阶段发布已暂停");

  a = change("resume");
  ASSERT_EQ(a.code(), 200) << a.raw;
  EXPECT_EQ(offered(inside_), kNew);
  EXPECT_EQ(offered(middle_), kOld);

  a = change("advance");
  ASSERT_EQ(a.code(), 200) << a.raw;
  EXPECT_EQ(a.data()["percent"], 50);
  EXPECT_GT(a.data()["next"].get<std::int64_t>(), a.data()["since"].get<std::int64_t>());
  EXPECT_EQ(offered(inside_), kNew);
  EXPECT_EQ(offered(middle_), kNew);
  EXPECT_EQ(offered(outside_), kOld);

  // The 50 % stage lasts at least an hour; once it has passed, the last stage begins by itself.
  db().Exec("UPDATE pub_app_stage SET since=since-3600000 WHERE prod='AppA' AND rev=6");
  EXPECT_EQ(offered(outside_), kNew);
  // The service writes the timed advance forward and logs it (within seconds; the wait is a safety net).
  base::testing::Eventually([&] { return logged("timed", "success") != 0; }, 30s, 50ms);
  EXPECT_EQ(logged("timed", "success"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_app_stage WHERE prod='AppA' AND rev=6 AND stage=2 AND state=0"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE action='pub_app_mgr' AND oper_name='system' AND "
                  "JSON_VALUE(props,'$.percent')=100 AND JSON_VALUE(props,'$.stage')=3"),
            1);
  EXPECT_EQ(offered(""), kNew);
  a = ui("GET", "/api/ui/app/pub/stage", {{"prod", "AppA"}, {"rev", "6"}});
  ASSERT_EQ(a.code(), 200) << a.raw;
  EXPECT_EQ(a.data()["percent"], 100);
  EXPECT_EQ(a.data()["stage"], 2);
  a = change("advance");
  EXPECT_EQ(a.code(), 409);
  EXPECT_EQ(a.mesg(), "已处于最后阶段");

  // Every change, refused ones too, is in the operation log with its figures.
  EXPECT_EQ(logged("start", "success"), 1);
  EXPECT_EQ(logged("halt", "success"), 1);
  EXPECT_EQ(logged("halt", "fail"), 1);
  EXPECT_EQ(logged("resume", "success"), 1);
  EXPECT_EQ(logged("advance", "success"), 1);
  EXPECT_EQ(logged("advance", "fail"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE action='pub_app_mgr' AND JSON_VALUE(props,'$.op')='advance' "
                  "AND JSON_VALUE(props,'$.result')='success' AND JSON_VALUE(props,'$.percent')=50 AND "
                  "JSON_VALUE(props,'$.stage')=2 AND JSON_VALUE(props,'$.target')='AppA_6'"),
            1);
  // The console's log reads them, newest first.
  a = ui("GET", "/api/ui/oplog", {{"target", "AppA_6"}, {"action", "pub_app_mgr"}, {"limit", "100"}});
  ASSERT_EQ(a.code(), 200) << a.raw;
  ASSERT_EQ(a.data()["total"], 7);
  ASSERT_EQ(a.data()["list"].size(), 7u) << a.raw;
  EXPECT_EQ(a.data()["list"][0]["action"], "推进 APP'AppA'版本6的分阶段发布");
  EXPECT_EQ(a.data()["list"][0]["result"], "失败：已处于最后阶段");
  EXPECT_EQ(a.data()["list"][1]["action"], "到时推进 APP'AppA'版本6的分阶段发布, 阶段3/3 (100%), 进行中");
  EXPECT_EQ(a.data()["list"][2]["action"], "推进 APP'AppA'版本6的分阶段发布, 阶段2/3 (50%), 进行中");
  EXPECT_EQ(a.data()["list"][2]["result"], "成功");
}

TEST_F(AppStageTest, TheStateHoldsForOtherAndRestartedProcesses) {
  ASSERT_EQ(ui("POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "6"}, {"stages", "10,100"}}).code(), 200);
  const fs::path dir = fs::path(Stack::Get()->Dir()).parent_path() / "stage-second";
  const unsigned short port = zep::testing::FreePort();
  auto startSecond = [&] {
    int pid = Stack::Get()->StartAnother(dir.string(), port);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(WaitUntilAnswering(port, pid, 30s)) << "the second process did not start";
    return pid;
  };
  int pid = startSecond();
  EXPECT_EQ(offered(inside_, port), kNew);
  EXPECT_EQ(offered(outside_, port), kOld);
  // A halt on one process holds on the next check at the other.
  ASSERT_EQ(change("halt").code(), 200);
  EXPECT_EQ(offered(inside_, port), kOld);
  Stack::Stop(pid);

  pid = startSecond();
  EXPECT_EQ(offered(inside_, port), kOld);
  Answer a = CallAt(port, "GET", "/api/ui/app/pub/stage", {{"prod", "AppA"}, {"rev", "6"}, {"t", kAdminToken}});
  EXPECT_EQ(a.data()["state"], "halted") << a.raw;
  ASSERT_EQ(change("resume").code(), 200);
  ASSERT_EQ(change("advance").code(), 200);
  EXPECT_EQ(offered(outside_, port), kNew);
  Stack::Stop(pid);
}

TEST_F(AppStageTest, AbortWithdrawAndPublishingAgain) {
  ASSERT_EQ(ui("POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "6"}, {"stages", "10,100"}}).code(), 200);
  ASSERT_EQ(change("abort").code(), 200);
  EXPECT_EQ(offered(inside_), kOld);
  for (const char* op : {"resume", "advance", "halt", "abort"}) {
    SCOPED_TRACE(op);
    Answer a = change(op);
    EXPECT_EQ(a.code(), 409);
    EXPECT_EQ(a.mesg(), "分阶段发布已终止");
  }
  // Publishing again without stages (a new note) keeps them: it does not open the release to everybody.
  ASSERT_EQ(ui("POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "6"}, {"memo", "note"}}).code(), 200);
  EXPECT_EQ(offered(inside_), kOld);
  // Publishing with stages starts them over.
  ASSERT_EQ(ui("POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "6"}, {"stages", "10,100"}}).code(), 200);
  EXPECT_EQ(offered(inside_), kNew);
  EXPECT_EQ(offered(outside_), kOld);
  // Withdrawal takes the stages with the publication; publishing plainly then offers it to everybody.
  ASSERT_EQ(ui("DELETE", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "6"}}).code(), 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_app_stage"), 0);
  ASSERT_EQ(ui("POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "6"}}).code(), 200);
  EXPECT_EQ(offered(outside_), kNew);
  // A gray phone still gets its own publication, whatever the stages of another.
  ASSERT_EQ(ui("POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "6"}, {"stages", "10,100"}}).code(), 200);
  ASSERT_EQ(ui("POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "5"}, {"phones", outside_}}).code(), 200);
  Answer a = Call("GET", "/api/upd/app", {{"product", "AppA"}, {"cli_id", outside_}, {"cur_ver", "3"}});
  EXPECT_EQ(a.data()["rev"], 5) << a.raw;
}

TEST_F(AppStageTest, StagedPublicationsAboveEachOther) {
  db().Exec("INSERT INTO rel_app (prod,rev,src,memo,creator) VALUES ('AppA',7,'AppA_7.1.7.0-r.apk','',1)");
  ASSERT_EQ(ui("POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "6"}, {"stages", "50,100"}}).code(), 200);
  ASSERT_EQ(ui("POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "7"}, {"stages", "10,100"}}).code(), 200);
  // Clients by their places for revisions 6 and 7: each gets the newest release whose stage holds it.
  auto find = [](bool in6, bool in7) {
    for (int i = 0;; ++i) {
      const std::string id = "137" + std::to_string(10000000 + i);
      if ((tolva::appstage::Bucket(id, "AppA", 6) < 5000) == in6 && (tolva::appstage::Bucket(id, "AppA", 7) < 1000) == in7) {
        return id;
      }
    }
  };
  EXPECT_EQ(offered(find(false, false)), kOld);
  EXPECT_EQ(offered(find(true, false)), kNew);
  EXPECT_EQ(offered(find(false, true)), "1.7.0");
  EXPECT_EQ(offered(find(true, true)), "1.7.0");
}

TEST_F(AppStageTest, Refusals) {
  ASSERT_EQ(ui("POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "5"}, {"memo", "plain"}}).code(), 200);
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    Form form;
    int code;
    std::string mesg;
    const char* token = kAdminToken;
  };
  const Case cases[] = {
      {"stages with phones", "POST", "/api/ui/app/pub",
       {{"prod", "AppA"}, {"rev", "6"}, {"stages", "10,100"}, {"phones", "13800000001"}}, 400, "灰度发布不能分阶段发布"},
      {"stages not ending at 100", "POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "6"}, {"stages", "10,50"}},
       400, "最后一个阶段必须为100%"},
      {"bad stage", "POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "6"}, {"stages", "10:soon,100"}}, 400,
       "阶段'10:soon'格式错误,应为 百分比[:最短时长],如 10:24h"},
      {"stages of no release", "POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "9"}, {"stages", "10,100"}}, 400,
       "产品标识'AppA'或版本号'9'非法"},
      {"change of no publication", "POST", "/api/ui/app/pub/stage", {{"prod", "AppA"}, {"rev", "6"}, {"op", "halt"}},
       400, "产品标识(AppA)或版本号(6)非法"},
      {"change of a publication without stages", "POST", "/api/ui/app/pub/stage",
       {{"prod", "AppA"}, {"rev", "5"}, {"op", "advance"}}, 404, "产品标识(AppA)版本号(5)未分阶段发布"},
      {"view of a publication without stages", "GET", "/api/ui/app/pub/stage", {{"prod", "AppA"}, {"rev", "5"}}, 404,
       "产品标识(AppA)版本号(5)未分阶段发布"},
      {"unknown operation", "POST", "/api/ui/app/pub/stage", {{"prod", "AppA"}, {"rev", "5"}, {"op", "pause"}}, 400, ""},
      {"no operation", "POST", "/api/ui/app/pub/stage", {{"prod", "AppA"}, {"rev", "5"}}, 400, ""},
      {"revision not a number", "GET", "/api/ui/app/pub/stage", {{"prod", "AppA"}, {"rev", "6x"}}, 400, ""},
      {"role 1 may not change stages", "POST", "/api/ui/app/pub/stage", {{"prod", "AppA"}, {"rev", "5"}, {"op", "halt"}},
       403, "", "tok-e2e-r1"},
      {"role 1 may not publish in stages", "POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "6"}, {"stages", "100"}},
       403, "", "tok-e2e-r1"},
      {"unknown token", "GET", "/api/ui/app/pub/stage", {{"prod", "AppA"}, {"rev", "5"}}, 401, "", "tok-unknown"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Answer a = ui(k.method, k.path, k.form, k.token);
    EXPECT_EQ(a.code(), k.code) << a.raw;
    if (!k.mesg.empty()) {
      EXPECT_EQ(a.mesg(), k.mesg);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_app_stage"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_app WHERE rev=6"), 0);
}

}  // namespace
}  // namespace e2e
