// Role values and checks, the rights flags, and the menu tree (built from rows, and from a menu table of the
// private MariaDB when TOLVA_TEST_DB_* are set).
#include <gtest/gtest.h>

#include "act/act.h"
#include "sqo/sqo.h"
#include "sqo/testing/test_db.h"
#include "usermgr/testing/service.h"
#include "vela/i18n.h"

namespace usermgr {
namespace {

using nlohmann::json;
using testing::TokenData;

// Swallows output and reports status 0, since the actions called directly here are judged by the
// zep::Result they return.
class DiscardWriter : public zep::ResponseWriter {
 public:
  zep::Headers& Header() override { return h_; }
  void WriteHeader(int) override {}
  void Write(std::string_view) override {}
  int Status() const override { return 0; }

 private:
  zep::Headers h_;
};

Token tokenWith(std::vector<int> roles, std::uint64_t id = 5) {
  Token t;
  t.ID = id;
  t.Name = "Ann";
  t.Realm = usermgr::Realm{"tolva", "", 1};
  t.Roles.emplace();
  // The cast keeps the low eight bits, so a case must use values up to 255: 257 would arrive as
  // role 1.
  for (int r : roles) t.Roles->push_back({"role", "tolva", static_cast<std::uint8_t>(r)});
  return t;
}

TEST(Role, IndexesOneToTwentyFourAreBitsFortyToSixtyThree) {
  // Written out as numbers (2^40, 2^41, 2^43, 2^63), so that a shift changed in both RoleOf and
  // the constants still shows.
  EXPECT_EQ(RoleOf(1), 1099511627776ull);
  EXPECT_EQ(RoleOf(2), 2199023255552ull);
  EXPECT_EQ(RoleOf(4), 8796093022208ull);
  EXPECT_EQ(RoleOf(24), 9223372036854775808ull);
  EXPECT_EQ(RoleOf(2), kRolePublisher);
  EXPECT_EQ(RoleOf(24), kRoleAppDefiner);
  // 0 and 25 are the nearest values outside the range; -1 and 64 lie further out.
  for (int bad : {0, 25, -1, 64}) {
    SCOPED_TRACE(bad);
    try {
      RoleOf(bad);
      // Without this line a call that throws nothing would pass unnoticed. It records the failure
      // and lets the loop go on to the next index.
      ADD_FAILURE() << "no error";
    } catch (const act::Error& e) {
      EXPECT_EQ(e.message(), "invalid role index " + std::to_string(bad));
    }
  }
}

TEST(Role, CallerValueHoldsTheUserIdBelowTheRoleFlags) {
  // Roles 0 and 25 leave no trace: the value is 2^63 + 2^40 + 7, the 7 being the user id.
  EXPECT_EQ(CallerRole(tokenWith({1, 24, 0, 25}, 7)), 7u | RoleOf(1) | RoleOf(24));
  EXPECT_EQ(RoleBits(tokenWith({1, 24, 0, 25}, 7)), RoleOf(1) | RoleOf(24));
  // An id wider than 40 bits must not pose as role flags.
  EXPECT_EQ(CallerRole(tokenWith({}, (1ull << 41) | 3)), 3u);
}

TEST(Role, CheckNeedsEveryFlagOfOneValue) {
  struct Case {
    const char* name;
    std::vector<int> held;
    std::vector<Role> wanted;
    bool passes;
  };
  // In the second case the caller holds 2^40 and the wanted value is 2^40 + 2^41; masking leaves
  // 2^40, which is not the whole value, so the check refuses.
  const Case cases[] = {
      {"both of 1+2 held", {1, 2}, {RoleOf(1) | RoleOf(2)}, true},
      {"only 1 of 1+2 held", {1}, {RoleOf(1) | RoleOf(2)}, false},
      {"second value matches", {24}, {RoleOf(1), RoleOf(24)}, true},
      {"no value matches", {4}, {RoleOf(1), RoleOf(24)}, false},
      {"zero always matches", {}, {0}, true},
      {"a user id bit never matches", {1}, {RoleOf(1) | 5}, false},
      {"indexes 0 and 25 add no flag", {0, 25}, {RoleOf(1)}, false},
  };
  DiscardWriter w;
  zep::Request req;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zep::Args a;
    // Puts the token where CallerToken finds it, so the action runs without a server or a UMS.
    a.SetContext(kTokenKey, tokenWith(c.held));
    zep::Result r = RoleIs(c.wanted)(a, w, req);
    EXPECT_EQ(std::holds_alternative<zep::Next>(r), c.passes);
    if (!c.passes) {
      // An ASSERT, because std::get on the wrong alternative would throw instead of reporting a
      // failed expectation.
      ASSERT_TRUE(std::holds_alternative<zep::Reply>(r));
      EXPECT_EQ(std::get<zep::Reply>(r).Code, 403);
      // Looks the text up for the same request, so the comparison holds whatever language or texts
      // are in force.
      EXPECT_EQ(std::get<zep::Reply>(r).Mesg(), vela::L10N(req)("um:no_role"));
    }
    // HasRole takes a single value, so only the cases with one wanted value can be checked against
    // it as well.
    if (c.wanted.size() == 1) {
      EXPECT_EQ(HasRole(RoleBits(tokenWith(c.held)), c.wanted[0]), c.passes);
    }
  }
}

TEST(Role, CheckWithoutATokenIsAProgrammingFault) {
  DiscardWriter w;
  zep::Request req;
  zep::Args a;
  // The value 0 would admit any caller with a token, so the 500 can only come from the missing
  // token.
  zep::Result r = RoleIs({0})(a, w, req);
  ASSERT_TRUE(std::holds_alternative<zep::Reply>(r));
  EXPECT_EQ(std::get<zep::Reply>(r).Code, 500);
  EXPECT_EQ(std::get<zep::Reply>(r).Mesg(), "RoleIs: no associated token");
  EXPECT_EQ(RolesFunc(a), 0u);
  EXPECT_FALSE(UserFunc(a).has_value());
}

// ---- menu tree from rows

sqo::Record row(const char* title, const char* url, const char* parent, const char* seq) {
  sqo::Record r;
  r.Set("title", title);
  r.Set("url", url);
  r.Set("icon", std::nullopt);
  r.Set("parent", parent);
  // A null pointer leaves the column out of the record altogether, unlike icon, which is present
  // without a value.
  if (seq) r.Set("seq", seq);
  return r;
}

// "title(child,child)" in reply order, for compact expectations.
std::string shape(const zep::Json& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += ",";
    out += n["title"].get<std::string>();
    // Brackets appear only where the reply has a "children" key, so the string also shows which
    // entries are leaves.
    if (n.contains("children")) out += "(" + shape(n["children"]) + ")";
  }
  return out;
}

TEST(Menu, GroupsAttachInLaterPassesAndEveryLevelIsSortedBySeq) {
  // Read order puts a grandchild before its parent and children before the top level.
  std::vector<sqo::Record> rows = {
      row("gc", "/b/c/d", "/b/c", "1"), row("c2", "/b/e", "b", "2"), row("c1", "/b/c", "b", "1"),
      row("a", "/a", "", "2"),          row("b", "b", "", "1"),      row("z", "/z", "", nullptr),
  };
  // Two groups wait, below "/b/c" and below "b". The slash sorts first, so pass one looks for
  // "/b/c" in vain and then attaches c2 and c1 to b; pass two finds c1 and hangs gc below it.
  zep::Json menu = BuildMenu(rows);
  // The entry z has no seq and sorts as 0, ahead of b with 1 and a with 2; c1 comes before c2
  // although it was read later.
  EXPECT_EQ(shape(menu), "z,b(c1(gc),c2),a");
  // Absent texts are empty; empty child lists are left out.
  EXPECT_EQ(menu[0]["icon"], "");
  EXPECT_FALSE(menu[0].contains("children"));
  EXPECT_FALSE(menu[0].contains("seq"));
  EXPECT_FALSE(menu[0].contains("parent"));
}

TEST(Menu, RowsThatCanNeverBeAttachedFailTheWholeMenu) {
  struct Case {
    const char* name;
    std::vector<sqo::Record> rows;
  };
  // Each case has the sound entry "a" beside the bad rows, which shows that the whole menu is
  // given up rather than the bad part dropped. In the cycle the groups below "/x" and "/y" wait
  // for each other, the first pass attaches neither, the count stays at 2 and BuildMenu throws.
  const Case cases[] = {
      {"parent missing", {row("a", "/a", "", "1"), row("x", "/x", "/gone", "1")}},
      {"parents in a cycle", {row("a", "/a", "", "1"), row("x", "/x", "/y", "1"), row("y", "/y", "/x", "1")}},
      {"own parent", {row("a", "/a", "", "1"), row("x", "/x", "/x", "1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      BuildMenu(c.rows);
      ADD_FAILURE() << "no error";
    } catch (const act::Error& e) {
      EXPECT_STREQ(e.what(), "malformed menu tree");
    }
  }
}

// ---- over HTTP

class RoleApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc_ = new testing::Service(); }
  // RoleDb inherits this pair, so each of the two suites makes its own service. Deleting it stops
  // the server before the next suite starts one.
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    // The service is shared by the whole suite, so the UMS address and the token table are set up
    // again for each test.
    svc_->PointAtUMS();
    svc_->ums().Reset();
    // The digits in a token's name are its role indexes. "tk-alien" holds the same roles as
    // "tk-2-4" but names "ledger" instead of "tolva", so its refusal is not a matter of roles.
    svc_->ums().Tokens({{"tk-2-4", TokenData(1, "tolva", {2, 4})},
                        {"tk-1", TokenData(2, "tolva", {1})},
                        {"tk-2", TokenData(3, "tolva", {2})},
                        {"tk-4", TokenData(4, "tolva", {4})},
                        {"tk-0-25", TokenData(5, "tolva", {0, 25})},
                        {"tk-24", TokenData(6, "tolva", {24})},
                        {"tk-none", TokenData(7, "tolva", {})},
                        {"tk-alien", TokenData(8, "ledger", {2, 4})}});
  }
  static json call(const std::string& path, const std::string& query,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return svc_->Call("GET", path, query, std::move(headers));
  }

  static testing::Service* svc_;
};
testing::Service* RoleApi::svc_ = nullptr;

TEST_F(RoleApi, RightsFollowRolesTwoAndFour) {
  struct Case {
    const char* token;
    bool fwPub, appPub, appAdd;
    bool fwState, devAdmin, appDef;  // roles 1, 2 and 24: the flags of the endpoints that require them
  };
  const Case cases[] = {
      {"tk-2-4", true, true, true, false, true, false},     {"tk-1", false, false, false, true, false, false},
      {"tk-2", true, true, false, false, true, false},      {"tk-4", false, false, true, false, false, false},
      {"tk-0-25", false, false, false, false, false, false}, {"tk-24", false, false, false, false, false, true},
      {"tk-none", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    json r = call("/api/ui/rights", std::string("t=") + c.token);
    ASSERT_EQ(r["code"], 200) << r;
    EXPECT_EQ(r["data"], (json{{"rel_fw_pub", c.fwPub},
                               {"rel_app_pub", c.appPub},
                               {"rel_app_add", c.appAdd},
                               {"rel_fw_state", c.fwState},
                               {"dev_admin", c.devAdmin},
                               {"app_def", c.appDef}}));
  }
  json alien = call("/api/ui/rights", "t=tk-alien");
  EXPECT_EQ(alien["code"], 403);
}

// ---- against the private MariaDB

using SchemaDatabase = sqo::testing::FreshDatabase;
::testing::Environment* const kDatabase = ::testing::AddGlobalTestEnvironment(
    new SchemaDatabase("tolva_test_usermgr", TOLVA_SOURCE_DIR "/db/schema.sql"));

class RoleDb : public RoleApi {
 protected:
  // The service's menu reads this suite's database.
  static void SetUpTestSuite() {
    if (auto dsn = SchemaDatabase::Dsn()) db_ = dsn->Connect();
    svc_ = new testing::Service(db_);
  }
  void SetUp() override {
    RoleApi::SetUp();
    if (!db_) GTEST_SKIP() << "TOLVA_TEST_DB_* not set (scripts/db start)";
    db_->Exec("DELETE FROM menu");
    // A console menu as a service seeds it: entries for everybody, and entries for roles 1, 2 and 24 whose
    // order (seq) interleaves with them; the group "edition" has no leading slash and its children name it so.
    struct Row {
      int seq;
      const char* url;
      const char* parent;
      const char* title;
      const char* icon;
      Role auth;
    };
    const Row rows[] = {
        {4, "/device", "", "设备管理", "SwitchButton", 0},
        {5, "edition", "", "版本管理", "DocumentCopy", 0},
        {1, "/edition/firmware", "edition", "固件", "", 0},
        {2, "/edition/app", "edition", "APP", "", 0},
        {6, "/oplog", "", "操作记录", "Notebook", 0},
        {1, "/user", "", "用户管理", "User", RoleOf(1)},
        {2, "/distrib", "", "渠道商管理", "Connection", RoleOf(2)},
        {3, "/app", "", "APP定义", "Iphone", RoleOf(24)},
    };
    for (const Row& m : rows) {
      sqo::Exec(*db_, "INSERT INTO menu (seq, url, parent, title, icon, auth) VALUES (?,?,?,?,?,?)", m.seq, m.url,
                m.parent, m.title, m.icon, m.auth);
    }
  }
  static std::shared_ptr<sqo::DB> db_;
};
std::shared_ptr<sqo::DB> RoleDb::db_;

TEST_F(RoleDb, SeedMenuOrderDependsOnTheCallersRoles) {
  struct Case {
    const char* name;
    Role bits;
    const char* shape;
  };
  // Entries with auth 0 show in every case. Role 24 adds the entry with seq 3, ahead of 4, 5 and
  // 6; roles 1 and 2 add those with seq 1 and 2.
  const Case cases[] = {
      {"no roles", 0, "设备管理,版本管理(固件,APP),操作记录"},
      {"role 24", RoleOf(24), "APP定义,设备管理,版本管理(固件,APP),操作记录"},
      {"roles 1 and 2", RoleOf(1) | RoleOf(2), "用户管理,渠道商管理,设备管理,版本管理(固件,APP),操作记录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shape(Menu(*db_, c.bits)), c.shape);
  }
}

TEST_F(RoleDb, MenuEndpointAnswersTheTreeForTheTokensRoles) {
  json r = call("/api/ui/menu", "t=tk-24");
  ASSERT_EQ(r["code"], 200) << r;
  json expected = json::array({{{"title", "APP定义"}, {"url", "/app"}, {"icon", "Iphone"}},
                               {{"title", "设备管理"}, {"url", "/device"}, {"icon", "SwitchButton"}},
                               {{"title", "版本管理"},
                                {"url", "edition"},
                                {"icon", "DocumentCopy"},
                                {"children",
                                 {{{"title", "固件"}, {"url", "/edition/firmware"}, {"icon", ""}},
                                  {{"title", "APP"}, {"url", "/edition/app"}, {"icon", ""}}}}},
                               {{"title", "操作记录"}, {"url", "/oplog"}, {"icon", "Notebook"}}});
  // Compares the whole value, so an extra key such as seq or parent, or an empty child list, would
  // fail here.
  EXPECT_EQ(r["data"], expected);

  // Roles 0 and 25 add no flag: the entries for everybody only.
  json odd = call("/api/ui/menu", "t=tk-0-25");
  EXPECT_EQ(shape(odd["data"]), "设备管理,版本管理(固件,APP),操作记录");
}

TEST_F(RoleDb, AnEntryBelowAnInvisibleParentFailsTheMenu) {
  // A child of the role-1 entry "/user": visible to everybody, its parent only to role 1.
  sqo::Exec(*db_,
            "INSERT INTO menu (seq, url, parent, title, icon, auth) VALUES (1, '/user/list', '/user', "
            "'列表', '', 0)");
  // This caller's query returns the new row, as its auth is 0, but not "/user", which needs role
  // 1. The row cannot be attached, and the error from BuildMenu reaches the caller as code 500.
  json hidden = call("/api/ui/menu", "t=tk-none");
  EXPECT_EQ(hidden["code"], 500);
  EXPECT_EQ(hidden["mesg"], zep::kFailureMesg);
  json shown = call("/api/ui/menu", "t=tk-1");
  ASSERT_EQ(shown["code"], 200) << shown;
  // With role 1 the parent is among the rows and takes the new child. The entry with seq 2 is
  // missing because it needs role 2.
  EXPECT_EQ(shape(shown["data"]), "用户管理(列表),设备管理,版本管理(固件,APP),操作记录");
}

TEST_F(RoleDb, RoleNamesReachLaterActionsInTheCallersLanguage) {
  // A service's own texts for its default language, as start-up seeds them.
  const std::map<std::string, std::string> serviceTexts = {{"vela:role_admin", "用户管理"}};
  auto err = vela::InitI18N(db_, "lang", "zh_CN", serviceTexts);
  ASSERT_FALSE(err.has_value()) << err->message();
  vela::MessageCache().Clear();
  json data = TokenData(9, "tolva", {1});
  data["roles"][0]["name"] = "vela:role_admin";
  data["realm"]["name"] = "no_such_key";
  svc_->ums().Tokens({{"tk-named", data}});

  json zh = call("/t/whoami", "t=tk-named", {{"Accept-Language", "zh-Hans"}});
  ASSERT_EQ(zh["code"], 200) << zh;
  EXPECT_EQ(zh["data"]["token"]["roles"][0]["name"], "管理员");
  EXPECT_EQ(zh["data"]["token"]["realm"]["name"], "no_such_key");

  json en = call("/t/whoami", "t=tk-named", {{"Accept-Language", "en"}});
  const std::string name = en["data"]["token"]["roles"][0]["name"];
  EXPECT_TRUE(name == "管理员" || name == "用户管理") << name;
}

}  // namespace
}  // namespace usermgr
