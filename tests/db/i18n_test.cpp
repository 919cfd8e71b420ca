// The message table and the localiser against the database: seed rows, operators' edits, default rows and
// failed loads.
#include "vela/i18n.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "tolva/seed.h"

namespace {

// Each test begins with a freshly created and seeded lang table. The suites in this binary share
// one database, so edits left by an earlier test would otherwise be picked up here.
class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a test server this skips and returns from SetUp, so db_ stays null and the test body
    // does not run.
    PERSIST_REQUIRE_DB(db);
    db_ = db;
    // A second InitI18N keeps edited rows, so just calling init() would not undo what another test
    // changed.
    db_->Exec("DROP TABLE IF EXISTS lang");
    init();
  }

  // Also called from test bodies to stand in for a restart. A failed assertion here returns from
  // init() alone, not from the calling test.
  void init() {
    auto err = vela::InitI18N(db_, "lang", "zh_CN", tolva::kDefaultMessages);
    ASSERT_FALSE(err) << err->message();
  }

  // Makes a new Localiser for each lookup, so a text that persists between calls comes from the
  // shared message cache, not from the object.
  std::string text(const char* lang, const char* tag) { return vela::Localiser(lang)(tag); }

  std::shared_ptr<sqo::DB> db_;
};

TEST_F(Messages, SeedRowsAreDefaultsInTheirLanguages) {
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM lang"), 22);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM lang WHERE def <> 1"), 0);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM lang WHERE lng = 'zh_CN'"), 18);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM lang WHERE lng = 'zh-Hans'"), 4);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM lang WHERE tag = 'vela:role_admin'"), 2);
}

TEST_F(Messages, AnOperatorsEditSurvivesARestart) {
  db_->Exec("UPDATE lang SET txt = '已成功' WHERE tag = 'success' AND lng = 'zh_CN'");
  db_->Exec("INSERT INTO lang (lng, tag, txt) VALUES ('en', 'success', 'Success')");
  db_->Exec("DELETE FROM lang WHERE tag = 'fail'");
  init();

  auto txt = [this](const char* tag, const char* lng) {
    std::string out;
    sqo::Scan(db_->Query("SELECT txt FROM lang WHERE tag = ? AND lng = ?", tag, lng), out);
    return out;
  };
  EXPECT_EQ(txt("success", "zh_CN"), "已成功");
  EXPECT_EQ(txt("success", "en"), "Success");
  EXPECT_EQ(txt("fail", "zh_CN"), "失败");  // a deleted seed row comes back
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM lang"), 23);
}

TEST_F(Messages, Lookups) {
  db_->Exec("INSERT INTO lang (lng, tag, txt) VALUES ('en', 'success', 'Success')");
  db_->Exec("INSERT INTO lang (lng, tag, txt) VALUES ('en', 'blank', '')");
  struct Case {
    const char* lang;
    const char* tag;
    const char* want;
  };
  const Case cases[] = {
      {"zh-Hans", "vela:role_admin", "管理员"},  // the language's own row beats the other default
      {"zh-Hans", "vela:err_passwd_length", "密码长度必须为6~16个字符"},  // tags may hold ":"
      {"en", "success", "Success"},
      {"zh-Hant", "success", "成功"},  // no row of its own: the default row
      {"zh", "fail", "失败"},
      {"en", "no_such_tag", "no_such_tag"},  // no row at all: the tag
      {"en", "blank", "blank"},              // an empty text counts as none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + ":" + c.tag);
    EXPECT_EQ(text(c.lang, c.tag), c.want);
  }
  // English has no row for this tag and there are two defaults, so either text is accepted.
  std::string either = text("en", "vela:role_admin");
  EXPECT_TRUE(either == "用户管理" || either == "管理员") << either;
}

TEST_F(Messages, ArgumentsFillThePlaceholders) {
  EXPECT_EQ(vela::Localiser("zh")("user_not_found", "bob"), "用户'bob'不存在");
  EXPECT_EQ(vela::Localiser("zh")("no_version", "1.2.3"), "版本号'1.2.3'不存在");
  EXPECT_EQ(vela::Localiser("zh")("invalid_role_id", 25), "无效的角色ID'25'");
  // Numbers are written plainly, in every language: no thousands grouping.
  for (const char* lang : {"zh", "zh-Hans", "en"}) {
    SCOPED_TRACE(lang);
    // Five digits, so that grouping would show, as in 12,345.
    EXPECT_EQ(vela::Localiser(lang)("invalid_role_id", 12345), "无效的角色ID'12345'");
  }
}

TEST_F(Messages, TextsAreServedFromTheCacheUntilReloaded) {
  // This first lookup fills the cache; without it the next one would read the updated row.
  EXPECT_EQ(text("zh", "fail"), "失败");
  db_->Exec("UPDATE lang SET txt = '没成功' WHERE tag = 'fail'");
  EXPECT_EQ(text("zh", "fail"), "失败");
  vela::MessageCache().Clear();
  EXPECT_EQ(text("zh", "fail"), "没成功");
}

TEST_F(Messages, AFailedLoadShowsTheTagMarked) {
  db_->Exec("INSERT INTO lang (lng, tag, txt) VALUES ('zh', 'operators_own', '操作员的')");
  db_->Exec("UPDATE lang SET txt = '已成功' WHERE tag = 'success'");
  EXPECT_EQ(text("zh", "fail"), "失败");
  db_->Exec("DROP TABLE lang");
  // The table cannot be read: a text held stays, a seeded tag gives its built-in text, any other is marked.
  EXPECT_EQ(text("zh", "fail"), "失败");
  EXPECT_EQ(text("zh", "success"), "成功");
  EXPECT_EQ(text("zh", "operators_own"), "l10n:operators_own");
  init();
  db_->Exec("UPDATE lang SET txt = '已成功' WHERE tag = 'success'");
  EXPECT_EQ(text("zh", "success"), "已成功");  // set-up forgets the failures it remembered
}

TEST_F(Messages, SetUpFailuresAreReturned) {
  // An unusable table name and a null handle must both come back as an error value; an exception
  // would fail the test.
  EXPECT_TRUE(vela::InitI18N(db_, "lang`; DROP TABLE menu; --", "zh_CN", {}));
  EXPECT_TRUE(vela::InitI18N(nullptr, "lang", "zh_CN", {}));
}

}  // namespace
