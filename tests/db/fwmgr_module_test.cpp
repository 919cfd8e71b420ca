// The firmware module built from what its host passes: its endpoints land on the router it is given, under the
// configured routes, and reach the token check, the roles, the gray role, the user and board-serial lookups
// and the table map it was built with.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "module_options.h"
#include "fwmgr/fwmgr.h"
#include "zep/api.h"
#include "zep/mux.h"
#include "zep/reply.h"
#include "zep/testing/recording_writer.h"

namespace persist {
namespace {

struct Seen {
  std::atomic<int> tokenChecks{0}, userLookups{0};
  std::mutex mu;
  std::vector<std::string> serials;  // what the board-serial lookup was asked for
};

zep::testing::RecordingWriter serve(const zep::Mux& mux, const char* method, const std::string& target,
                                    const std::string& form = "") {
  zep::Request r;
  r.method = method;
  r.target = target;
  r.path = r.rawPath = target.substr(0, target.find('?'));
  if (auto q = target.find('?'); q != std::string::npos) r.query = target.substr(q + 1);
  r.remoteAddr = "127.0.0.1:40000";
  if (!form.empty()) {
    r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    r.body = form;
  }
  zep::testing::RecordingWriter w;
  mux.ServeHTTP(w, r);
  return w;
}

int codeOf(const zep::testing::RecordingWriter& w) {
  auto j = nlohmann::json::parse(w.body, nullptr, false);
  return j.is_object() ? j.value("code", 0) : 0;
}

TEST(FirmwareModule, ServesOnTheGivenRouterWithWhatItWasBuiltWith) {
  PERSIST_REQUIRE_DB(db);
  db->Exec("DROP TABLE IF EXISTS wired_interim");
  auto seen = std::make_shared<Seen>();

  fwmgr::Deps deps;
  deps.db = db;
  deps.tokenCheck = [seen](zep::Args& args, zep::ResponseWriter&, zep::Request&) -> zep::Result {
    ++seen->tokenChecks;
    if (args.Get<std::string>("t") != "good") return zep::Reply::New(401).WithHelp("refused by the host");
    return zep::Next{};
  };
  deps.grayRole = 2;
  deps.roles = [](const zep::Args&) { return fwmgr::Role{1} << 41; };
  deps.user = [seen](const zep::Args&) {
    ++seen->userLookups;
    return fwmgr::User{7, "wired"};
  };
  deps.boardSerial = [seen](const std::string&, const std::string& sn) {
    std::lock_guard lock(seen->mu);
    seen->serials.push_back(sn);
    return sn;
  };
  fwmgr::Options o = ModuleOptions();
  o.Tables["fwver_interim"] = "wired_interim";
  o.Routes["interim"] = "/wired/interim";
  o.Routes["fwupd"] = "";  // switched off

  fwmgr::Module module(deps, o);
  EXPECT_EQ(module.TableName("fwver_interim"), "wired_interim");
  EXPECT_EQ(module.TableName("rel_fw"), "rel_fw");
  zep::Mux mux;
  module.RegisterAPIs(mux);

  // The interim list under its configured route, read from the mapped table, behind the host's token check.
  db->Exec("INSERT INTO wired_interim (full_ver) VALUES ('4.5.6')");
  auto refused = serve(mux, "GET", "/wired/interim?t=bad");
  EXPECT_EQ(codeOf(refused), 401) << refused.body;
  auto listed = serve(mux, "GET", "/wired/interim?t=good");
  EXPECT_EQ(codeOf(listed), 200) << listed.body;
  EXPECT_NE(listed.body.find("4.5.6"), std::string::npos) << listed.body;
  EXPECT_EQ(seen->tokenChecks.load(), 2);
  EXPECT_EQ(serve(mux, "GET", "/api/fwver/interim?t=good").status, 404) << "the default route was registered";
  EXPECT_EQ(serve(mux, "GET", "/api/fwupd?sn=X1-2401-00001").status, 404) << "a switched-off route was registered";

  // The gray-release write passes the host's roles with the gray role it was given (403 otherwise), asks the
  // board-serial lookup for the device and records the host's user; the version is unknown (404).
  auto gray = serve(mux, "POST", "/api/ui/pub/fw/device", "t=good&ver=9.9.9&sns=X1-2401-00009");
  EXPECT_EQ(codeOf(gray), 404) << gray.body;
  EXPECT_EQ(seen->userLookups.load(), 1);
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->serials, std::vector<std::string>{"X1-2401-00009"});
  }
  db->Exec("DROP TABLE IF EXISTS wired_interim");
}

// A device table made by an older version loses the index on the last-seen time alone (nothing reads by it,
// and every write of that time kept it up); the one on (model, last seen) stays.
TEST(FirmwareModule, AnOlderDeviceTableLosesTheIndexNoLongerRead) {
  PERSIST_REQUIRE_DB(db);
  fwmgr::Deps deps;
  deps.db = db;
  fwmgr::Options o = ModuleOptions();
  const auto indexes = [&] {
    std::int64_t alone = -1, withModel = -1;
    const char* q =
        "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE() AND "
        "TABLE_NAME='fw_device' AND INDEX_NAME=? AND SEQ_IN_INDEX=1";
    sqo::Scan(db->Query(q, "idx_last_seen"), alone);
    sqo::Scan(db->Query(q, "idx_model_seen"), withModel);
    return std::pair{alone, withModel};
  };
  { fwmgr::Module made(deps, o); }
  db->Exec("ALTER TABLE fw_device ADD INDEX idx_last_seen (last_seen)");
  ASSERT_EQ(indexes().first, 1);
  fwmgr::Module module(deps, o);
  EXPECT_EQ(indexes(), (std::pair<std::int64_t, std::int64_t>{0, 1}));
}

// A module destroyed (as a host ends) with checks still queued for its writer: they are in the device table
// once the destructor returns, and its background work has ended.
TEST(FirmwareModule, ADestroyedModuleHasWrittenTheChecksItHadQueued) {
  PERSIST_REQUIRE_DB(db);
  fwmgr::Deps deps;
  deps.db = db;
  const fwmgr::Options o = ModuleOptions(/*record=*/true);
  auto module = std::make_unique<fwmgr::Module>(deps, o);  // recording on, as configured by default
  db->Exec("DELETE FROM fw_device WHERE model='F7'");
  zep::Mux mux;
  module->RegisterAPIs(mux);
  constexpr int kChecks = 40;
  for (int i = 0; i < kChecks; ++i) {
    char sn[32];
    std::snprintf(sn, sizeof sn, "F7-2401-%05d", i + 1);
    // No version is known for the model: the check answers "no update" and is recorded all the same.
    auto w = serve(mux, "GET", std::string("/api/upd/fw?sn=") + sn + "&ver=mcu:0.1.0,app:1.0.0");
    ASSERT_EQ(codeOf(w), 404) << w.body;
  }
  module.reset();
  auto n = db->Query("SELECT COUNT(*) AS n FROM fw_device WHERE model='F7'");
  std::int64_t rows = -1;
  sqo::FetchRow(std::move(n), [&](const sqo::Record& r) {
    rows = r.Int("n");
    return true;
  });
  EXPECT_EQ(rows, kChecks) << "the checks queued at the stop were lost";
  // The endpoints outlive the module (the router holds them); their checks are no longer queued.
  auto after = serve(mux, "GET", "/api/upd/fw?sn=F7-2401-99999&ver=mcu:0.1.0,app:1.0.0");
  EXPECT_EQ(codeOf(after), 404) << after.body;
  db->Exec("DELETE FROM fw_device WHERE model='F7'");
  db->Exec("DELETE FROM fw_fleet WHERE model='F7'");
}

}  // namespace
}  // namespace persist
