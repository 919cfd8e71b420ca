// The console's device, node and distributor endpoints against the running service.
#include "harness.h"

namespace e2e {
namespace {

// The form is taken by value, so a test's case table stays free of the token and can be reused for
// calls that must carry another one or none.
Form withToken(Form f) {
  f.emplace_back("t", kAdminToken);
  return f;
}

// Keeps the order of the list, so comparing the result also checks the sorting. A row without
// "serial" makes at() throw, which fails the test instead of hiding the row.
std::vector<std::string> serials(const json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.at("serial").get<std::string>());
  return out;
}

using AdminTest = E2ETest;

// Sends each request three times: without a token (400), with an unknown one (401) and with a
// token that is known but not admitted here (403). The rest of each form is filled in, so the
// answer can be put down to the token alone.
TEST_F(AdminTest, EveryEndpointChecksTheTokenFirst) {
  addDevice("BS1-24A1-00001", {1001, "", "", 0});
  struct Case {
    const char* method;
    const char* path;
    Form form;
  };
  // The two DELETE cases name rows that exist, so a handler that acted before checking the token
  // would change the database.
  const Case cases[] = {
      {"GET", "/api/ui/device", {}},
      {"DELETE", "/api/ui/device", {{"sn", "BS1-24A1-00001"}}},
      {"GET", "/api/ui/nodes", {{"ident", "BS1-24A1-00001"}}},
      {"GET", "/api/erp/clients", {}},
      {"GET", "/api/ui/distributor", {}},
      {"POST", "/api/ui/distributor", {{"code", "2001"}, {"name", "x"}, {"apps", "AppA"}}},
      {"DELETE", "/api/ui/distributor", {{"code", "1003"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(Call(c.method, c.path, c.form).code(), 400);  // t is required

    // Each attempt starts from a fresh copy of the form, so that it carries exactly one "t".
    Form bad = c.form;
    bad.emplace_back("t", "no-such-token");
    EXPECT_EQ(Call(c.method, c.path, bad).code(), 401);

    Form foreign = c.form;
    foreign.emplace_back("t", kForeignToken);
    EXPECT_EQ(Call(c.method, c.path, foreign).code(), 403);
  }
  // Refused calls leave no trace: the device is still stored and the three distributors of the
  // fixture remain.
  EXPECT_TRUE(device("BS1-24A1-00001"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM distributor"), 3);
}

// Five devices for the list tests. The values in braces are owner, servicer, network and status.
// Four owners exist, so an unfiltered list has a total of 4 although the table holds 5 rows.
class DeviceListTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check the inserts
    // below would run with no stack behind them.
    if (IsSkipped()) return;
    // Inserted in this order: the list shows the newest first.
    addDevice("BS1-24A1-00001", {1001, "", "", 0});
    addDevice("BS1-24A1-00002", {1001, "1002", "B:n1", 1});
    addDevice("BS1-24A1-00003", {1001, "1001", "B:n1", 2});
    addDevice("CAM-24B1-00101", {1002, "1001", "A:x", 2});
    addDevice("CAM-24B1-00102", {4242, "", "", 0});  // owner gone: never listed nor counted
  }
};

// The total counts the rows that match the filters, not those on the page: page 2 with limit 3
// over four matches holds one serial, and the total stays 4.
TEST_F(DeviceListTest, FiltersAndPaging) {
  struct Case {
    const char* name;
    Form query;
    int code;
    std::int64_t total;
    std::vector<std::string> serials;
  };
  // The serial filter is trimmed, ignores case and matches a part, so " cam " finds
  // CAM-24B1-00101. The distrib filter looks at the owner only: that same device is served by 1001
  // but owned by 1002, so it is missing from the "owner" case.
  const Case cases[] = {
      {"everything", {}, 200, 4, {"CAM-24B1-00101", "BS1-24A1-00003", "BS1-24A1-00002", "BS1-24A1-00001"}},
      {"serial part in lower case", {{"sn", " cam "}}, 200, 1, {"CAM-24B1-00101"}},
      {"owner", {{"distrib", "1001"}}, 200, 3, {"BS1-24A1-00003", "BS1-24A1-00002", "BS1-24A1-00001"}},
      {"status 0", {{"status", "0"}}, 200, 1, {"BS1-24A1-00001"}},
      {"negative status is ignored",
       {{"status", "-1"}},
       200,
       4,
       {"CAM-24B1-00101", "BS1-24A1-00003", "BS1-24A1-00002", "BS1-24A1-00001"}},
      {"all filters together",
       {{"sn", "bs1"}, {"distrib", "1001"}, {"status", "2"}},
       200,
       1,
       {"BS1-24A1-00003"}},
      {"second page", {{"page", "2"}, {"limit", "3"}}, 200, 4, {"BS1-24A1-00001"}},
      {"page past the end", {{"page", "3"}, {"limit", "3"}}, 200, 4, {}},
      {"no match", {{"sn", "ZZZ"}}, 200, 0, {}},
      {"page 0 breaks the rule", {{"page", "0"}}, 400, 0, {}},
      {"limit 101 breaks the rule", {{"limit", "101"}}, 400, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("GET", "/api/ui/device", withToken(c.query));
    ASSERT_EQ(a.code(), c.code) << a.raw;
    if (c.code != 200) continue;
    EXPECT_EQ(a.data().at("total"), c.total);
    // A page past the end must still be an empty array. Iterating over a JSON null also gives no
    // serials, so the comparison below would not notice the difference.
    ASSERT_TRUE(a.data().at("list").is_array()) << a.raw;
    EXPECT_EQ(serials(a.data()["list"]), c.serials);
  }
}

// Owner and servicer ids come back as names, and status 0, 1 and 2 as labels. Whole rows are
// compared, so an additional field in a row fails the test too.
TEST_F(DeviceListTest, RowsCarryNamesAndStatusLabels) {
  Answer a = Call("GET", "/api/ui/device", withToken({{"distrib", "1001"}}));
  ASSERT_EQ(a.code(), 200) << a.raw;
  const json& list = a.data()["list"];
  // The size must be certain before indexing: operator[] on a const JSON array does not check its
  // range.
  ASSERT_EQ(list.size(), 3u) << a.raw;
  EXPECT_EQ(list[1], json({{"serial", "BS1-24A1-00002"},
                           {"distrib", "北方渠道有限公司"},
                           {"servicer", "Southern Distribution Ltd"},
                           {"network", "B:n1"},
                           {"status", "激活中"}}));
  EXPECT_EQ(list[2], json({{"serial", "BS1-24A1-00001"},
                           {"distrib", "北方渠道有限公司"},
                           {"servicer", ""},
                           {"network", ""},
                           {"status", "未激活"}}));
  EXPECT_EQ(list[0]["status"], "已激活");
}

// The serial is trimmed and its case ignored. Of five rows four remain, counting the one whose
// owner is gone, and the gray release row outlives its device. Deleting the same serial again
// still answers 200, so a repeated call is harmless.
TEST_F(DeviceListTest, DeletionTakesTheDeviceButNotItsGrayRelease) {
  addGrayRelease("BS1-24A1-00002");
  EXPECT_EQ(Call("DELETE", "/api/ui/device", withToken({{"sn", " bs1-24a1-00002 "}})).code(), 200);
  EXPECT_FALSE(device("BS1-24A1-00002"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM device"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_fw_device"), 1);
  EXPECT_EQ(Call("DELETE", "/api/ui/device", withToken({{"sn", "BS1-24A1-00002"}})).code(), 200);
}

// The identifier may be a mesh id, with or without its "B:" prefix, or a serial. A mesh id returns
// every device on that network whatever its status (2 and 1 here); a serial returns that device
// alone.
TEST_F(AdminTest, NodeLookup) {
  addDevice("BS1-24A1-00001", {1001, "1001", "B:mesh1", 2});
  addDevice("BS1-24A1-00002", {1001, "1001", "B:mesh1", 1});
  addDevice("BS1-24A1-00003", {1001, "1001", "B:mesh2", 2});
  addDevice("BS1-24A1-00004", {1001, "1001", "mesh1", 2});  // not a mesh network id: never found by one
  const json mesh1 = json::array({{{"serial", "BS1-24A1-00001"}, {"network", "B:mesh1"}},
                                  {{"serial", "BS1-24A1-00002"}, {"network", "B:mesh1"}}});
  struct Case {
    const char* ident;
    json expected;
  };
  const Case cases[] = {
      {"mesh1", mesh1},
      {"B:mesh1", mesh1},
      {" B:mesh1 ", mesh1},
      {"BS1-24A1-00003", json::array({{{"serial", "BS1-24A1-00003"}, {"network", "B:mesh2"}}})},
      {"mesh9", json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ident);
    Answer a = Call("GET", "/api/ui/nodes", withToken({{"ident", c.ident}}));
    ASSERT_EQ(a.code(), 200) << a.raw;
    json got = a.data();
    // Sorting by serial makes the comparison independent of the order in which the service returns
    // the nodes.
    std::sort(got.begin(), got.end(), [](const json& x, const json& y) { return x["serial"] < y["serial"]; });
    EXPECT_EQ(got, c.expected);
  }
}

// The name is trimmed and matched as a part, so " 北方 " finds 1001 and 1003. Without a name the
// whole customer list comes back.
TEST_F(AdminTest, ErpCustomerSearch) {
  Answer a = Call("GET", "/api/erp/clients", withToken({{"name", " 北方 "}}));
  ASSERT_EQ(a.code(), 200) << a.raw;
  EXPECT_EQ(a.data(),
            json::parse(R"([{"id": 1001, "name": "北方渠道有限公司"}, {"id": 1003, "name": "北方通讯"}])"));
  Answer all = Call("GET", "/api/erp/clients", withToken({}));
  EXPECT_EQ(all.data(), json::parse(kErpCustomers));
}

// The first save creates distributor 2001, the second replaces its name and its whole set of apps,
// and the refused ones must leave the result of the second untouched.
TEST_F(AdminTest, SavingADistributorLinksItsAppsAndReplacesThem) {
  auto save = [](const std::string& name, const std::string& apps) {
    return Call("POST", "/api/ui/distributor", withToken({{"code", "2001"}, {"name", name}, {"apps", apps}}));
  };
  // Page 0 makes the service answer with a bare array. The lambda uses EXPECT because ASSERT
  // macros need a function that returns void.
  auto stored = [] {
    Answer a = Call("GET", "/api/ui/distributor", withToken({{"code", "2001"}, {"page", "0"}}));
    EXPECT_EQ(a.code(), 200) << a.raw;
    return a.data();
  };

  ASSERT_EQ(save("新渠道 ", "AppA, AppB").code(), 200);
  // The blank after the comma in "AppA, AppB" is dropped, while the trailing blank of the
  // distributor's name is stored as sent.
  EXPECT_EQ(stored(), json::parse(R"([{"name": "新渠道 ", "code": 2001,
      "apps": [{"prod": "AppA", "name": "甲"}, {"prod": "AppB", "name": "乙"}]}])"));

  ASSERT_EQ(save("改名", "AppC").code(), 200);
  const json renamed =
      json::parse(R"([{"name": "改名", "code": 2001, "apps": [{"prod": "AppC", "name": "丙"}]}])");
  EXPECT_EQ(stored(), renamed);

  struct Case {
    const char* apps;
    std::string mesg;
  };
  // The first two lists begin with a valid app, so a save that stopped halfway would show up in
  // stored(). An empty item between commas is refused, not skipped, and app ids are
  // case-sensitive.
  const Case refused[] = {
      {"AppA,Nope", "无效的app标识'Nope'"},
      {"AppA,,AppB", "无效的app标识''"},
      {"appa", "无效的app标识'appa'"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.apps);
    Answer a = save("又改名", c.apps);
    EXPECT_EQ(a.code(), 400);
    EXPECT_EQ(a.mesg(), c.mesg);
    EXPECT_EQ(stored(), renamed);
  }
  EXPECT_EQ(
      Call("POST", "/api/ui/distributor", withToken({{"code", "0"}, {"name", "x"}, {"apps", "AppA"}})).code(),
      400);
}

// The reply has two shapes: page 0 gives a bare array, a page from 1 up gives an object with
// "total" and "list".
TEST_F(AdminTest, DistributorListing) {
  struct Case {
    const char* name;
    Form query;
    json expected;  // the codes listed, and the total when paged
  };
  const Case cases[] = {
      {"page 0 lists everything without a total", {{"page", "0"}}, json({1001, 1002, 1003})},
      {"name filter", {{"page", "0"}, {"name", " 渠道 "}}, json({1001})},
      {"code filter", {{"page", "0"}, {"code", "1002"}}, json({1002})},
      {"paged", {{"page", "1"}, {"limit", "2"}, {"code", "1003"}}, json({{"total", 1}, {"codes", {1003}}})},
      {"paged, nothing matches",
       {{"page", "1"}, {"name", "nobody"}},
       json({{"total", 0}, {"codes", json::array()}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("GET", "/api/ui/distributor", withToken(c.query));
    ASSERT_EQ(a.code(), 200) << a.raw;
    // The shape is read from the reply and carried into the compared value. If a page 0 case came
    // back paged, the value would be an object and differ from the expected array.
    const bool paged = a.data().is_object();
    const json& list = paged ? a.data()["list"] : a.data();
    ASSERT_TRUE(list.is_array()) << a.raw;
    json codes = json::array();
    for (const auto& d : list) codes.push_back(d.at("code"));
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(paged ? json({{"total", a.data()["total"]}, {"codes", codes}}) : codes, c.expected);
  }
  // The app secret never leaves the service.
  Answer a = Call("GET", "/api/ui/distributor", withToken({{"code", "1001"}, {"page", "0"}}));
  // Searching the raw body finds the secret under whatever field name it might appear.
  EXPECT_EQ(a.raw.find(kSecretA), std::string::npos);
  EXPECT_EQ(a.data()[0]["apps"], json::parse(R"([{"prod": "AppA", "name": "甲"}])"));
}

// Owning a device blocks deletion with 412, serving one does not: 1003 services the device below
// and can still be deleted.
TEST_F(AdminTest, DeletingADistributor) {
  addDevice("BS1-24A1-00001", {1001, "1003", "B:n1", 1});  // owned by 1001, served by 1003

  Answer owner = Call("DELETE", "/api/ui/distributor", withToken({{"code", "1001"}}));
  EXPECT_EQ(owner.code(), 412);
  EXPECT_EQ(owner.mesg(), "渠道商下有设备，不能删除");
  EXPECT_EQ(count("SELECT COUNT(*) FROM distributor WHERE id=1001"), 1);

  Answer zero = Call("DELETE", "/api/ui/distributor", withToken({{"code", "0"}}));
  EXPECT_EQ(zero.code(), 400);
  EXPECT_EQ(zero.mesg(), "'code'值不能为空");

  // Gives 1003 an app link of its own, so the counts below can show that this link goes with the
  // distributor while the two links of the others stay.
  db().Exec("INSERT INTO distrib_app (distrib,appid) VALUES (1003,'AppC')");
  EXPECT_EQ(Call("DELETE", "/api/ui/distributor", withToken({{"code", "1003"}})).code(), 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM distributor WHERE id=1003"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM distrib_app WHERE distrib=1003"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM distrib_app"), 2);
}

}  // namespace
}  // namespace e2e
