// Start-up seeding of the console menu and the default app product: empty tables only, one transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "act/act.h"

#include "fixture.h"
#include "tolva/seed.h"

namespace {

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

class Seed : public ::testing::Test {
 protected:
  void SetUp() override {
    PERSIST_REQUIRE_DB(db);
    db_ = db;
    db_->Exec("DELETE FROM menu");
    db_->Exec("DELETE FROM def_app");
  }

  std::shared_ptr<sqo::DB> db_;
};

// Instances sharing one database start at the same moment: every one of them starts, and the tables are
// seeded once (before, the losers of the race added a second menu or stopped on the product's duplicate key).
TEST_F(Seed, InstancesStartingTogetherSeedOnce) {
  constexpr int kInstances = 8;
  std::atomic<int> ready = 0;
  std::atomic<int> failed = 0;
  std::vector<std::thread> starts;
  for (int i = 0; i < kInstances; ++i) {
    starts.emplace_back([&] {
      ++ready;
      while (ready.load() < kInstances) std::this_thread::yield();
      if (act::Catch([&] { tolva::InitDB(*db_, kSecret); })) ++failed;
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM menu"), 8);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM def_app"), 1);
}

TEST_F(Seed, EmptyTablesGetTheModuleTableAndTheDefaultProduct) {
  tolva::InitDB(*db_, kSecret);

  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM menu"), 8);
  // The rows a caller's roles select on, and the group that children name without a leading slash.
  struct Row {
    const char* url;
    const char* title;
    const char* parent;
    const char* seq;
    const char* auth;
  };
  const Row rows[] = {
      {"/user", "用户管理", "", "1", "1099511627776"},
      {"/distrib", "渠道商管理", "", "2", "2199023255552"},
      {"/app", "APP定义", "", "3", "9223372036854775808"},
      {"edition", "版本管理", "", "5", "0"},
      {"/edition/firmware", "固件", "edition", "1", "0"},
      {"/edition/app", "APP", "edition", "2", "0"},
  };
  for (const auto& want : rows) {
    SCOPED_TRACE(want.url);
    auto got = sqo::FetchRows(db_->Query("SELECT * FROM menu WHERE url = ?", want.url));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Str("title"), want.title);
    EXPECT_EQ(got[0].Str("parent"), want.parent);
    EXPECT_EQ(got[0].Str("seq"), want.seq);
    EXPECT_EQ(got[0].Str("auth"), want.auth);
  }

  auto apps = sqo::FetchRows(db_->Query("SELECT * FROM def_app"));
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].Str("prod"), "Ostra");
  EXPECT_EQ(apps[0].Str("name"), "Ostra");
  EXPECT_EQ(apps[0].Str("seq"), "1");
  EXPECT_EQ(apps[0].Str("secret"), kSecret);
}

TEST_F(Seed, TablesWithRowsAreLeftAsTheyAre) {
  db_->Exec("INSERT INTO menu (seq, url, parent, title, icon, auth) VALUES (9, '/mine', '', 'mine', '', 0)");
  db_->Exec("INSERT INTO def_app (prod, name, secret, seq) VALUES ('Other', 'Other', 'x', 7)");
  // No secret is needed when def_app has rows.
  tolva::InitDB(*db_, "");

  auto menu = sqo::FetchRows(db_->Query("SELECT * FROM menu"));
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].Str("url"), "/mine");
  auto apps = sqo::FetchRows(db_->Query("SELECT * FROM def_app"));
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].Str("prod"), "Other");
}

TEST_F(Seed, EmptyDefAppNeedsAWellFormedSecret) {
  const char* bad[] = {"", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde",
                       "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcdeg"};
  for (const char* secret : bad) {
    SCOPED_TRACE(secret);
    try {
      tolva::InitDB(*db_, secret);
      ADD_FAILURE() << "seeded with a bad secret";
    } catch (const act::Error& e) {
      EXPECT_NE(std::string(e.what()).find("default_app_secret"), std::string::npos) << e.what();
    }
    EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM def_app"), 0);
  }
}

TEST_F(Seed, AFailingMenuInsertLeavesTheMenuEmpty) {
  // A title column too short for one entry makes that insert fail part-way through the module table.
  db_->Exec("ALTER TABLE menu MODIFY title VARCHAR(4) NOT NULL DEFAULT ''");
  EXPECT_THROW(tolva::initMenu(*db_), sqo::DbError);
  db_->Exec("ALTER TABLE menu MODIFY title VARCHAR(128) NOT NULL DEFAULT ''");
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM menu"), 0);
  // So the next start seeds the whole table.
  tolva::initMenu(*db_);
  EXPECT_EQ(persist::Count(*db_, "SELECT COUNT(*) FROM menu"), 8);
}

}  // namespace
