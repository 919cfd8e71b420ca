// Which roles the console's writing endpoints require, against the running service: each write is tried with a
// token holding one role (or none) and is either refused before its handler runs, with the answer the
// release-state endpoint gives, or reaches its handler.
#include "harness.h"

namespace e2e {
namespace {

using RightsTest = E2ETest;

// Forms chosen so that a caller who is let through gets the handler's own answer without changing anything.
struct Endpoint {
  const char* method;
  const char* path;
  Form form;
  int role;       // the role index required; 0: any valid token
  int passCode;   // what the handler answers a caller who is let through
};

const Endpoint kEndpoints[] = {
    {"POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "999"}}, 2, 400},
    {"DELETE", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "999"}}, 2, 400},
    {"GET", "/api/ui/app/pub", {{"prod", "AppA"}}, 0, 200},
    {"POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "999"}, {"stages", "10,100"}}, 2, 400},
    {"POST", "/api/ui/app/pub/stage", {{"prod", "AppA"}, {"rev", "999"}, {"op", "halt"}}, 2, 400},
    {"GET", "/api/ui/app/pub/stage", {{"prod", "AppA"}, {"rev", "999"}}, 0, 400},
    {"POST", "/api/ui/app/rel", {{"file", "AppA_1.0.0.apk"}}, 4, 400},
    {"DELETE", "/api/ui/app/rel", {{"prod", "AppA"}, {"rev", "999"}}, 4, 200},
    {"GET", "/api/ui/app/rel", {{"prod", "AppA"}}, 0, 200},
    {"POST", "/api/ui/app", {{"prod", "A"}, {"name", "x"}}, 24, 400},
    {"DELETE", "/api/ui/app", {{"prod", "NoSuchApp"}}, 24, 200},
    {"GET", "/api/ui/app", {}, 0, 200},
    {"POST", "/api/ui/distributor", {{"code", "2001"}, {"name", "x"}, {"apps", "NoSuchApp"}}, 2, 400},
    {"DELETE", "/api/ui/distributor", {{"code", "9999"}}, 2, 200},
    {"GET", "/api/ui/distributor", {}, 0, 200},
    {"DELETE", "/api/ui/device", {{"sn", "NO-SUCH-DEVICE"}}, 2, 200},
    {"GET", "/api/ui/device", {}, 0, 200},
    {"POST", "/api/ui/pub/fw", {{"ver", "9.9.9"}, {"public", "1"}}, 1, 404},
    {"POST", "/api/ui/pub/fw/rollout", {{"ver", "9.9.9"}, {"stages", "100:0"}, {"success", "90"}, {"error", "10"}}, 1, 404},
    {"PUT", "/api/ui/pub/fw/rollout", {{"ver", "9.9.9"}, {"op", "halt"}}, 1, 404},
    {"GET", "/api/ui/pub/fw/rollout", {}, 0, 200},
};

TEST_F(RightsTest, EachWriteNeedsItsRole) {
  // The refusal every role check gives: that of the release-state endpoint, which has always required role 1.
  Answer reference = Call("POST", "/api/ui/pub/fw", {{"ver", "9.9.9"}, {"public", "1"}, {"t", "tok-e2e-none"}});
  ASSERT_EQ(reference.code(), 403) << reference.raw;
  const std::string refusal = reference.mesg();

  for (const auto& e : kEndpoints) {
    for (const auto& [id, token, role] : kRoleTokens) {
      SCOPED_TRACE(std::string(e.method) + " " + e.path + " with " + token);
      Form form = e.form;
      form.emplace_back("t", token);
      Answer a = Call(e.method, e.path, form);
      if (e.role == 0 || e.role == role) {
        EXPECT_EQ(a.code(), e.passCode) << a.raw;
      } else {
        EXPECT_EQ(a.code(), 403) << a.raw;
        EXPECT_EQ(a.mesg(), refusal) << a.raw;
      }
    }
  }
}

// A refused write leaves what it aimed at: the handler never ran.
TEST_F(RightsTest, RefusedWritesChangeNothing) {
  addDevice("BS1-24A1-00001", {1001, "", "", 0});
  for (const char* table : {"rel_app", "pub_app", "pub_app_user"}) db().Exec(std::string("DELETE FROM ") + table);
  db().Exec("INSERT INTO rel_app (prod,rev,src,memo,creator) VALUES ('AppA',5,'AppA_5.1.0.apk','kept',1)");
  const Endpoint writes[] = {
      {"DELETE", "/api/ui/device", {{"sn", "BS1-24A1-00001"}}, 2, 200},
      {"DELETE", "/api/ui/distributor", {{"code", "1003"}}, 2, 200},
      {"POST", "/api/ui/distributor", {{"code", "1002"}, {"name", "renamed"}, {"apps", "AppA"}}, 2, 200},
      {"DELETE", "/api/ui/app/rel", {{"prod", "AppA"}, {"rev", "5"}}, 4, 200},
      {"POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "5"}}, 2, 200},
      {"DELETE", "/api/ui/app", {{"prod", "AppC"}}, 24, 200},
  };
  for (const auto& e : writes) {
    SCOPED_TRACE(std::string(e.method) + " " + e.path);
    Form form = e.form;
    form.emplace_back("t", "tok-e2e-none");
    EXPECT_EQ(Call(e.method, e.path, form).code(), 403);
  }
  EXPECT_TRUE(device("BS1-24A1-00001"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM distributor WHERE id=1003"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM distributor WHERE id=1002 AND name<>'renamed'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rel_app WHERE prod='AppA' AND rev=5 AND memo='kept'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_app WHERE prod='AppA' AND rev=5"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM def_app WHERE prod='AppC'"), 1);
}

}  // namespace
}  // namespace e2e
