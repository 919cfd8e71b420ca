// App products, releases registered from uploaded packages, publishing, and the apps' update check, against
// the running service.
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "hoist/testing/upload_client.h"
#include "zep/testing/http_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The numbers serve both as recipients of a gray publication and as the cli_id by which the update
// check recognises them.
constexpr const char* kPhone = "13800000001";
constexpr const char* kOtherPhone = "13800000002";

// Each test starts with empty release and publication tables and an empty package directory. State
// is then built either through the API, with ui() and upload(), or by addRelease() and publish(),
// which write rows directly and so pass by the service's checks. def_app is not among the cleared
// tables, so a test that adds a product deletes it again.
class AppTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself
    // before it touches the database.
    if (IsSkipped()) return;
    for (const char* table : {"rel_app", "pub_app", "pub_app_user", "_um_users"}) {
      db().Exec(std::string("DELETE FROM ") + table);
    }
    // User 1 is the creator in the rows inserted below; listings show this name as "user".
    db().Exec("INSERT INTO _um_users (id,name) VALUES (1,'管理员')");
    fs::remove_all(appDir());
    fs::create_directories(appDir());
  }

  // Uploads land directly in this directory; registration moves them on to app/ and the product's
  // own directory.
  static fs::path store() { return fs::path(Stack::Get()->Dir()) / "etc" / "store"; }
  static fs::path appDir() { return store() / "app"; }

  Answer ui(const std::string& method, const std::string& path, Form form) {
    form.emplace_back("t", kAdminToken);
    return Call(method, path, form);
  }

  // The content goes up whole in a single call. A failed ASSERT leaves only this helper, and the
  // calling test runs on.
  void upload(const std::string& name, const std::string& content) {
    zep::testing::Client c(Stack::Get()->Port());
    auto r = hoist::testing::PostChunk(c, "/api/upload", std::string("t=") + kAdminToken, name, 1, 1, content);
    ASSERT_EQ(json::parse(r.body)["code"], 200) << r.body;
  }

  // Writes the row only. A test that needs the package itself must create the file under appDir().
  void addRelease(std::int64_t rev, const std::string& src, const std::string& memo = "") {
    db().Exec("INSERT INTO rel_app (prod,rev,src,memo,creator) VALUES ('AppA',?,?,?,1)", rev, src, memo);
  }
  // Without phones the publication is public; with phones it is gray, meant for those phones
  // alone. The returned id is what ties the pub_app_user rows to it.
  std::int64_t publish(std::int64_t rev, std::int64_t forced, const std::vector<std::string>& phones) {
    auto r = db().Exec("INSERT INTO pub_app (prod,rev,forced,memo,creator) VALUES ('AppA',?,?,'pub',1)", rev, forced);
    for (const auto& p : phones) db().Exec("INSERT INTO pub_app_user (pub_id,phone) VALUES (?,?)", r.last_insert_id, p);
    return r.last_insert_id;
  }
};

TEST_F(AppTest, RegisteringMovesTheUploadAndListsItsLink) {
  const std::string name = "AppA_12.2.0.1-release.apk";
  const std::string content = hoist::testing::Pattern(20000, 1);
  upload(name, content);
  ASSERT_TRUE(fs::exists(store() / name));

  // Only the last part of the path counts, and the note is trimmed: " first " is listed as
  // "first".
  Answer a = ui("POST", "/api/ui/app/rel", {{"file", "some/where/" + name}, {"memo", " first "}});
  EXPECT_EQ(a.code(), 200) << a.raw;
  EXPECT_FALSE(fs::exists(store() / name));
  // The temporary ifstream lives until the end of the full expression, so its buffer is still
  // valid while the string is read from it.
  EXPECT_EQ(hoist::testing::Md5Hex(std::string(std::istreambuf_iterator<char>(
                std::ifstream(appDir() / "AppA" / name, std::ios::binary).rdbuf()), {})),
            hoist::testing::Md5Hex(content));

  a = ui("GET", "/api/ui/app/rel", {{"prod", "AppA"}});
  ASSERT_EQ(a.code(), 200) << a.raw;
  ASSERT_EQ(a.data().size(), 1u);
  const json& rel = a.data()[0];
  EXPECT_EQ(rel["rev"], "12");
  EXPECT_EQ(rel["src"], name);
  EXPECT_EQ(rel["memo"], "first");
  EXPECT_EQ(rel["user"], "管理员");
  EXPECT_EQ(rel["prod"], "AppA");
  EXPECT_EQ(rel["url"], "/dl/app/AppA/" + name);
  EXPECT_GT(rel["created"].get<std::int64_t>(), 1700000000000);
  zep::testing::Client c(Stack::Get()->Port());
  EXPECT_EQ(hoist::testing::Md5Hex(c.Do("GET", rel["url"].get<std::string>()).body), hoist::testing::Md5Hex(content));

  // Registering again only replaces the note; the file is already in place.
  a = ui("POST", "/api/ui/app/rel", {{"file", name}, {"memo", "second"}});
  EXPECT_EQ(a.code(), 200) << a.raw;
  // A count of one shows that the existing row was changed and no second one was added.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rel_app WHERE rev=12 AND memo='second'"), 1);
}

TEST_F(AppTest, RegistrationRefusalsKeepTheUpload) {
  // Both files are really uploaded, so their refusal can only come from the name, and the checks
  // at the end can show that they were left in place.
  upload("AppA_7.apk", "abc");
  upload("AppA_8.1.0.zip", "abc");
  struct Case {
    std::string file;
    std::string mesg;
  };
  // A valid name is product, underscore, numeric revision, dot, further version text and .apk.
  // "AppA_7.apk" has nothing between revision and extension, and "x" is no number.
  // "AppA_9.1.0.apk" is well formed but was not uploaded, so it gets past the name check and fails
  // on the missing file.
  const Case cases[] = {
      {"Nope_1.2.apk", "产品码'Nope'未定义"},
      {"AppA_7.apk", "'AppA_7.apk'不是合法的文件名"},
      {"AppA_8.1.0.zip", "'AppA_8.1.0.zip'不是合法的文件名"},
      {"AppA_x.1.apk", "'AppA_x.1.apk'不是合法的文件名"},
      {"AppA_9.1.0.apk", "'AppA_9.1.0.apk'未上传到服务器"},
      {"/", "产品码'/'未定义"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    Answer a = ui("POST", "/api/ui/app/rel", {{"file", k.file}});
    EXPECT_EQ(a.code(), 400) << a.raw;
    EXPECT_EQ(a.mesg(), k.mesg);
  }
  EXPECT_TRUE(fs::exists(store() / "AppA_7.apk"));
  EXPECT_TRUE(fs::exists(store() / "AppA_8.1.0.zip"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM rel_app"), 0);
}

TEST_F(AppTest, TwelveReleasesListTenAndPruneTheRest) {
  for (int rev = 1; rev <= 12; ++rev) addRelease(rev, "AppA_" + std::to_string(rev) + ".1.0.apk");
  // Revision 1 gets a phone so that pruning has rows to remove in all three tables. The id is kept
  // because, once the pub_app row is gone, nothing else leads to its phones.
  const std::int64_t pub1 = publish(1, 0, {kPhone});
  publish(2, 0, {});
  publish(3, 0, {kOtherPhone});
  Answer a = ui("GET", "/api/ui/app/rel", {{"prod", "AppA"}});
  ASSERT_EQ(a.code(), 200) << a.raw;
  ASSERT_EQ(a.data().size(), 10u);
  EXPECT_EQ(a.data()[0]["rev"], "12");
  EXPECT_EQ(a.data()[9]["rev"], "3");
  // The listing request itself does the pruning: of revisions 1 to 12 it keeps the ten newest, 12
  // down to 3, and deletes 1 and 2 with their publications.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rel_app WHERE rev<=2"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_app WHERE rev<=2"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_app_user WHERE pub_id=" + std::to_string(pub1)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_app WHERE rev=3"), 1);
  // The one phone left belongs to revision 3, the oldest that is kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pub_app_user"), 1);
  EXPECT_EQ(ui("GET", "/api/ui/app/rel", {{"prod", " "}}).mesg(), "prod不能为空");
}

TEST_F(AppTest, ReleaseDeletion) {
  addRelease(4, "AppA_4.1.0.apk");
  addRelease(5, "AppA_5.1.0.exe");
  fs::create_directories(appDir() / "AppA");
  // "AppA_4.2.0.apk" has no release row but carries revision 4, so it must go too.
  // "AppA_44.1.0.apk" begins with the same "AppA_4" and must stay, which holds only if the match
  // includes the dot after the revision.
  for (const char* f : {"AppA_4.1.0.apk", "AppA_4.2.0.apk", "AppA_5.1.0.exe", "AppA_44.1.0.apk"}) {
    std::ofstream(appDir() / "AppA" / f) << "x";
  }
  publish(4, 0, {});
  Answer a = ui("DELETE", "/api/ui/app/rel", {{"prod", "AppA"}, {"rev", "4"}});
  EXPECT_EQ(a.code(), 403);
  EXPECT_EQ(a.mesg(), "该产品版本仍处于发布状态，请先删除发布");
  EXPECT_TRUE(fs::exists(appDir() / "AppA" / "AppA_4.1.0.apk"));
  // Removing the publication directly lifts the refusal, so the same request now succeeds.
  db().Exec("DELETE FROM pub_app");
  a = ui("DELETE", "/api/ui/app/rel", {{"prod", "AppA"}, {"rev", "4"}});
  EXPECT_EQ(a.code(), 200);
  EXPECT_EQ(a.data(), "删除1个版本");
  EXPECT_FALSE(fs::exists(appDir() / "AppA" / "AppA_4.1.0.apk"));
  EXPECT_FALSE(fs::exists(appDir() / "AppA" / "AppA_4.2.0.apk"));
  EXPECT_TRUE(fs::exists(appDir() / "AppA" / "AppA_44.1.0.apk"));
  a = ui("DELETE", "/api/ui/app/rel", {{"prod", "AppA"}, {"rev", "5"}});
  // The release row is deleted and counted even though its file stays on disk.
  EXPECT_EQ(a.data(), "删除1个版本");
  EXPECT_TRUE(fs::exists(appDir() / "AppA" / "AppA_5.1.0.exe")) << "only APK packages are deleted";
}

TEST_F(AppTest, ProductsSaveListDelete) {
  struct Case {
    std::string prod, name;
    std::string mesg;
  };
  // The length limits are tried from just outside, with 1 and 33 characters. Blank values count as
  // empty.
  const Case refused[] = {
      {" ", "x", "'prod'不能为空"},
      {"A", "x", "'prod'格式错误,仅支持2~32位的数字和字母"},
      {std::string(33, 'a'), "x", "'prod'格式错误,仅支持2~32位的数字和字母"},
      {"App_1", "x", "'prod'格式错误,仅支持2~32位的数字和字母"},
      {"App-1", "x", "'prod'格式错误,仅支持2~32位的数字和字母"},
      {"AppD", " ", "name不能为空"},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(k.prod);
    Answer a = ui("POST", "/api/ui/app", {{"prod", k.prod}, {"name", k.name}});
    EXPECT_EQ(a.code(), 400);
    EXPECT_EQ(a.mesg(), k.mesg);
  }
  // A new product takes the highest seq plus one, so AppB at 7 puts AppD at 8. The listing below
  // runs from the highest seq down, which places these two on its first page.
  db().Exec("UPDATE def_app SET seq=7 WHERE prod='AppB'");
  EXPECT_EQ(ui("POST", "/api/ui/app", {{"prod", " AppD "}, {"name", "丁"}}).code(), 200);
  EXPECT_EQ(count("SELECT seq FROM def_app WHERE prod='AppD'"), 8);
  std::string secret;
  sqo::Scan(db().Query("SELECT secret FROM def_app WHERE prod='AppD'"), secret);
  EXPECT_EQ(secret.size(), 32u);
  // No position found means that every character is a letter or a digit.
  EXPECT_EQ(secret.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  EXPECT_EQ(ui("POST", "/api/ui/app", {{"prod", "AppD"}, {"name", "丁二"}}).code(), 200);
  std::string again;
  // The query asks for the new name as well, so it finds the row only if the rename was stored.
  sqo::Scan(db().Query("SELECT secret FROM def_app WHERE prod='AppD' AND name='丁二'"), again);
  EXPECT_EQ(again, secret) << "renaming keeps the secret";

  Answer a = ui("GET", "/api/ui/app", {{"page", "1"}, {"limit", "2"}});
  ASSERT_EQ(a.code(), 200) << a.raw;
  // The total counts all products, not the two on this page.
  EXPECT_EQ(a.data()["total"], 4);
  ASSERT_EQ(a.data()["list"].size(), 2u);
  EXPECT_EQ(a.data()["list"][0]["prod"], "AppD");
  EXPECT_EQ(a.data()["list"][1]["prod"], "AppB");
  // Page 0 answers with a bare array in place of the object with total and list. The name filter
  // matches parts: "丁" finds "丁二".
  a = ui("GET", "/api/ui/app", {{"name", "丁"}, {"page", "0"}});
  ASSERT_TRUE(a.data().is_array()) << a.raw;
  EXPECT_EQ(a.data().size(), 1u);
  EXPECT_EQ(a.data()[0]["secret"], secret);
  // With no match the list is still an empty array, not null.
  EXPECT_EQ(ui("GET", "/api/ui/app", {{"name", "nothing"}}).data(), json({{"total", 0}, {"list", json::array()}}));

  EXPECT_EQ(ui("DELETE", "/api/ui/app", {{"prod", "AppD"}}).code(), 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM def_app WHERE prod='AppD'"), 0);
  EXPECT_EQ(ui("DELETE", "/api/ui/app", {{"prod", " "}}).mesg(), "'prod'不能为空");
}

TEST_F(AppTest, PublishingAndWithdrawing) {
  addRelease(5, "AppA_5.1.0.apk");
  // Revision 6 was never registered, and only a registered release can be published.
  Answer a = ui("POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "6"}});
  EXPECT_EQ(a.code(), 400);
  EXPECT_EQ(a.mesg(), "产品标识'AppA'或版本号'6'非法");
  a = ui("POST", "/api/ui/app/pub",
         {{"prod", "AppA"}, {"rev", "5"}, {"forced", "true"}, {"memo", " m "}, {"phones", std::string(kPhone) + ", ,"}});
  EXPECT_EQ(a.code(), 200) << a.raw;
  // Publishing the same revision again keeps the one publication and adds to its phones, but
  // overwrites the flag: forced is not sent here, so it falls back to 0. The blank entry in the
  // first call's phones is dropped.
  EXPECT_EQ(ui("POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "5"}, {"phones", kOtherPhone}}).code(), 200);
  a = ui("GET", "/api/ui/app/pub", {{"prod", "AppA"}});
  ASSERT_EQ(a.code(), 200) << a.raw;
  EXPECT_EQ(a.data()["total"], 1);
  const json& p = a.data()["list"][0];
  EXPECT_EQ(p["rev"], 5);
  EXPECT_EQ(p["name"], "甲");
  EXPECT_EQ(p["public"], 0);
  EXPECT_EQ(p["user"], "管理员");
  EXPECT_EQ(p["forced"], 0) << "the later publish replaced the flag";
  const std::string phones = p["phones"];
  // The order of the phones is not fixed, so both are accepted.
  EXPECT_TRUE(phones == std::string(kPhone) + "," + kOtherPhone || phones == std::string(kOtherPhone) + "," + kPhone)
      << phones;

  a = ui("DELETE", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "5"}});
  // A publication that still has gray phones can't be withdrawn. Publishing it without phones
  // turns it public, and then the deletion goes through.
  EXPECT_EQ(a.code(), 424);
  EXPECT_EQ(a.mesg(), "此版本存在灰度设备，请先清楚灰度设备再操作");
  EXPECT_EQ(ui("POST", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "5"}}).code(), 200);
  EXPECT_EQ(ui("GET", "/api/ui/app/pub", {}).data()["list"][0]["public"], 1);
  EXPECT_EQ(ui("DELETE", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "5"}}).code(), 200);
  a = ui("DELETE", "/api/ui/app/pub", {{"prod", "AppA"}, {"rev", "5"}});
  // Withdrawing twice is an error, not a silent success.
  EXPECT_EQ(a.code(), 400);
  EXPECT_EQ(a.mesg(), "产品标识(AppA)或版本号(5)非法");

  addRelease(9, "AppA_9.1.0.apk");
  db().Exec("INSERT INTO rel_app (prod,rev,src) VALUES ('AppB',2,'AppB_2.0.apk')");
  // The opts form lists registered releases whether published or not: neither AppA 9 nor AppB 2
  // has a publication. Revisions run newest first.
  a = ui("GET", "/api/ui/app/pub", {{"opts", "true"}});
  EXPECT_EQ(a.data(), json::parse(R"([{"name":"乙","prod":"AppB","revs":[2]},{"name":"甲","prod":"AppA","revs":[9,5]}])"))
      << a.raw;
}

TEST_F(AppTest, UpdateCheck) {
  addRelease(3, "AppA_3.1.3.0-r.apk", "rel3");
  addRelease(5, "AppA_5.1.5.0-r.apk", "rel5");
  addRelease(7, "AppA_7.1.7.0-r.apk", "rel7");
  addRelease(9, "AppA_9.1.9.0-r.apk", "rel9");
  // Revision 5 is gray and forced, 7 is public and 3 stays unpublished, so the two kinds of client
  // get different answers to the same question.
  publish(5, 1, {kPhone});
  publish(7, 0, {});
  publish(9, 0, {kOtherPhone});  // gray only: never offered to the public

  struct Case {
    const char* what;
    Form form;
    int code;
    json data;
    std::string mesg;
  };
  const Case cases[] = {
      {"gray phone on a newer revision is moved back", {{"cli_id", kPhone}, {"cur_ver", "7.1.7.0"}}, 200,
       json{{"rev", 5}, {"forced", 1}, {"src", "/dl/app/AppA/AppA_5.1.5.0-r.apk"}, {"memo", "rel5"}}},
      {"gray phone at its revision", {{"cli_id", kPhone}, {"cur_ver", "5"}}, 404, nullptr, "没有更新"},
      {"gray phone asking for the download", {{"cli_id", kPhone}, {"cur_ver", "3"}, {"download", "true"}}, 302,
       "/dl/app/AppA/AppA_5.1.5.0-r.apk"},
      {"public client gets the newest public revision", {{"cli_id", "13900000000"}, {"cur_ver", "3.1.3.0"}}, 200,
       json{{"rev", "1.7.0"}, {"forced", 0}, {"src", "/dl/app/AppA/AppA_7.1.7.0-r.apk"}, {"memo", "rel7"}}},
      {"public client at the newest public revision", {{"cur_ver", "7"}}, 404, nullptr, "没有更新"},
      {"public client above every public revision", {{"cur_ver", "8.0"}}, 404, nullptr, "没有更新"},
      {"version starting with a letter", {{"cur_ver", "v7"}}, 400, nullptr, "'v7'不是合法的版本号"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Form f = k.form;
    f.emplace_back("product", "AppA");
    Answer a = Call("GET", "/api/upd/app", f);
    // The HTTP status is 200 in all these cases and the outcome is the code in the body. Even the
    // download case returns its 302 and link there, unlike the real redirect tested below.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.code(), k.code) << a.raw;
    // A null here means that the data is not checked.
    if (!k.data.is_null()) {
      EXPECT_EQ(a.data(), k.data);
    }
    if (!k.mesg.empty()) {
      EXPECT_EQ(a.mesg(), k.mesg);
    }
  }

  // An empty current version is a stable link to the newest public package.
  zep::testing::Client c(Stack::Get()->Port());
  auto r = c.Do("GET", "/api/upd/app?product=AppA&cur_ver=");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), "/dl/app/AppA/AppA_7.1.7.0-r.apk");
  db().Exec("DELETE FROM pub_app WHERE rev=7");
  // Only the gray publications 5 and 9 are left, and a client without a cli_id gets neither.
  Answer none = Call("GET", "/api/upd/app", {{"product", "AppA"}});
  EXPECT_EQ(none.code(), 404);
}

// A package's name is one piece of its link: names holding '#', '?', '%', blanks or non-ASCII letters give a
// link that leads to the file, through the update check's redirect as well.
TEST_F(AppTest, LinksOfOddNamesLeadToTheirFiles) {
  struct Case {
    std::int64_t rev;
    const char* name;
    const char* link;
  };
  // The link encodes the name exactly as stored. A name that already holds "%25" has its percent
  // sign encoded again, giving "%2525", and "+" becomes "%2B" so that it can't be read as a blank.
  // In the C++ literals a hex escape runs on while hex digits follow, so the "t" and "." after
  // "\xa9" matter: a letter from a to f there would be swallowed.
  const Case cases[] = {
      {20, "AppA_20.1.0-a#b.apk", "/dl/app/AppA/AppA_20.1.0-a%23b.apk"},
      {21, "AppA_21.1.0-a?b.apk", "/dl/app/AppA/AppA_21.1.0-a%3Fb.apk"},
      {22, "AppA_22.1.0-a%25b.apk", "/dl/app/AppA/AppA_22.1.0-a%2525b.apk"},
      {23, "AppA_23.1.0-\xc3\xa9t\xc3\xa9.apk", "/dl/app/AppA/AppA_23.1.0-%C3%A9t%C3%A9.apk"},
      {24, "AppA_24.1.0-a b+c.apk", "/dl/app/AppA/AppA_24.1.0-a%20b%2Bc.apk"},
  };
  fs::create_directories(appDir() / "AppA");
  zep::testing::Client c(Stack::Get()->Port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The content differs for each revision, so the body fetched at the end proves which file the
    // link led to.
    const std::string content = "package " + std::to_string(k.rev);
    std::ofstream(appDir() / "AppA" / k.name, std::ios::binary) << content;
    addRelease(k.rev, k.name);
    // Clearing the publications leaves this case's as the only one, so the redirect must lead to
    // it. The releases stay, and the listing starts with the newest, so the revisions in the table
    // have to rise for the current one to be at index 0.
    db().Exec("DELETE FROM pub_app");
    publish(k.rev, 0, {});

    Answer listed = ui("GET", "/api/ui/app/rel", {{"prod", "AppA"}});
    ASSERT_EQ(listed.code(), 200) << listed.raw;
    EXPECT_EQ(listed.data()[0]["url"], k.link);

    auto r = c.Do("GET", "/api/upd/app?product=AppA&cur_ver=");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), k.link);
    // The link is requested just as the header gave it, which shows that the server decodes what
    // it encoded.
    auto file = c.Do("GET", r.header("location"));
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, content);
  }
}

}  // namespace
}  // namespace e2e
