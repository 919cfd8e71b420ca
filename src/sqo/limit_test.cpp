// Statement time limits and index upkeep against the private MariaDB (the database comes from db_test.cpp's
// environment in the same binary).
#include "sqo/limit.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "sqo/ddl.h"
#include "sqo/testing/test_db.h"

namespace {

using namespace std::chrono_literals;

TEST(TimeLimited, EachServerGetsItsOwnForm) {
  struct Case {
    sqo::Flavour flavour;
    std::chrono::milliseconds limit;
    const char* want;
  };
  const Case cases[] = {
      {sqo::Flavour::kMariaDB, 250ms, "SET STATEMENT max_statement_time=0.250 FOR SELECT a FROM t"},
      {sqo::Flavour::kMariaDB, 2000ms, "SET STATEMENT max_statement_time=2.000 FOR SELECT a FROM t"},
      {sqo::Flavour::kMariaDB, 1005ms, "SET STATEMENT max_statement_time=1.005 FOR SELECT a FROM t"},
      {sqo::Flavour::kMariaDB, 0ms,
       "SET STATEMENT max_statement_time=0.001 FOR SELECT a FROM t"},  // 0 would be none
      {sqo::Flavour::kMySQL, 250ms, "SELECT /*+ MAX_EXECUTION_TIME(250) */ a FROM t"},
      {sqo::Flavour::kMySQL, 0ms, "SELECT /*+ MAX_EXECUTION_TIME(1) */ a FROM t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(sqo::TimeLimited(c.flavour, "SELECT a FROM t", c.limit), c.want);
  }
  EXPECT_THROW(sqo::TimeLimited(sqo::Flavour::kMySQL, "DELETE FROM t", 1s), act::Error);
}

// Counts the rows of a join of ten digit tables, ten billion: far more than 50 ms on any machine, so the
// limit is what ends it.
const std::string kLong = [] {
  const std::string digits =
      "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL "
      "SELECT 5 "
      "UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9)";
  std::string sql = "SELECT COUNT(*) FROM ";
  for (int i = 0; i < 10; ++i) sql += (i ? ", " : "") + digits + " t" + std::to_string(i);
  return sql;
}();

TEST(TimeLimitedDb, AnOverrunEndsOnlyThatStatement) {
  SQO_REQUIRE_DB(dsn);
  auto db = dsn.Connect();
  const sqo::Flavour flavour = sqo::DetectFlavour(*db);
  EXPECT_EQ(flavour, sqo::Flavour::kMariaDB);  // the private server of the tests

  try {
    sqo::FetchRows(db->Query(sqo::TimeLimited(flavour, kLong, 50ms)));
    ADD_FAILURE() << "the statement ran to its end";
  } catch (const sqo::DbError& e) {
    EXPECT_TRUE(sqo::IsTimeLimitError(e)) << e.what();
  }
  // With parameters, and within its limit, a statement answers as without one; the connection is still good.
  std::int64_t n = 0;
  ASSERT_TRUE(sqo::Scan(db->Query(sqo::TimeLimited(flavour, "SELECT ?+1", 5s), 41), n));
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(sqo::IsTimeLimitError(sqo::DbError(1064, "42000", "syntax")));
}

TEST(EnsureIndex, AddsAMissingIndexOnce) {
  SQO_REQUIRE_DB(dsn);
  auto db = dsn.Connect();
  db->Exec("DROP TABLE IF EXISTS upkeep");
  db->Exec("CREATE TABLE upkeep (id BIGINT PRIMARY KEY, a INT NOT NULL, b INT NOT NULL)");
  auto columns = [&] {
    std::vector<std::string> out;
    sqo::FetchRow(
        db->Query("SELECT COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE() "
                  "AND TABLE_NAME='upkeep' AND INDEX_NAME='idx_ab' ORDER BY SEQ_IN_INDEX"),
        [&](const sqo::Record& r) {
          out.push_back(r.Str("COLUMN_NAME"));
          return true;
        });
    return out;
  };
  sqo::EnsureIndex(*db, "upkeep", "idx_ab", "`a`,`b`");
  EXPECT_EQ(columns(), (std::vector<std::string>{"a", "b"}));
  // Present already: nothing is changed, nothing raised.
  sqo::EnsureIndex(*db, "upkeep", "idx_ab", "`b`");
  EXPECT_EQ(columns(), (std::vector<std::string>{"a", "b"}));
  db->Exec("DROP TABLE upkeep");
}

TEST(EnsureColumn, AddsAMissingColumnOnce) {
  SQO_REQUIRE_DB(dsn);
  auto db = dsn.Connect();
  db->Exec("DROP TABLE IF EXISTS upkeep");
  db->Exec("CREATE TABLE upkeep (id BIGINT PRIMARY KEY)");
  auto type = [&] {
    std::string t;
    sqo::Scan(db->Query("SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND "
                        "TABLE_NAME='upkeep' AND COLUMN_NAME='sn'"),
              t);
    return t;
  };
  sqo::EnsureColumn(*db, "upkeep", "sn", "varchar(64) NULL");
  EXPECT_EQ(type(), "varchar(64)");
  // Present already: the definition given is not applied, nothing raised.
  sqo::EnsureColumn(*db, "upkeep", "sn", "int NULL");
  EXPECT_EQ(type(), "varchar(64)");
  db->Exec("DROP TABLE upkeep");
}

// Only "already there" is taken for success: any other refusal of the change reaches the caller.
TEST(EnsureIndex, OtherFailuresAreRaised) {
  SQO_REQUIRE_DB(dsn);
  auto db = dsn.Connect();
  db->Exec("DROP TABLE IF EXISTS upkeep_missing");
  db->Exec("DROP TABLE IF EXISTS upkeep");
  db->Exec("CREATE TABLE upkeep (id BIGINT PRIMARY KEY, a INT NOT NULL)");
  struct Case {
    const char* what;
    std::function<void()> ensure;
  };
  const Case cases[] = {
      {"index on a missing table", [&] { sqo::EnsureIndex(*db, "upkeep_missing", "idx_a", "`a`"); }},
      {"index on a missing column", [&] { sqo::EnsureIndex(*db, "upkeep", "idx_b", "`b`"); }},
      {"column on a missing table", [&] { sqo::EnsureColumn(*db, "upkeep_missing", "b", "int NULL"); }},
      {"column of no type", [&] { sqo::EnsureColumn(*db, "upkeep", "b", "no_such_type"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(c.ensure(), sqo::DbError);
  }
  db->Exec("DROP TABLE upkeep");
}

// The tally of `tallied` by k, and what counting the rows gives.
struct Counts {
  std::vector<std::string> kept, counted;
};
Counts tallyOf(sqo::DB& db) {
  auto grouped = [&](const std::string& sql) {
    std::vector<std::string> out;
    sqo::FetchRow(db.Query(sql), [&](const sqo::Record& r) {
      out.push_back(r.Str("k") + ": " + r.Str("n"));
      return true;
    });
    return out;
  };
  return {grouped("SELECT k, SUM(n) AS n FROM tallied_tally GROUP BY k HAVING SUM(n)<>0 ORDER BY k"),
          grouped("SELECT k, COUNT(*) AS n FROM tallied GROUP BY k ORDER BY k")};
}

void freshTallied(sqo::DB& db) {
  db.Exec("DROP TABLE IF EXISTS tallied");
  db.Exec("DROP TABLE IF EXISTS tallied_tally");
  db.Exec("CREATE TABLE tallied (id BIGINT AUTO_INCREMENT PRIMARY KEY, k VARCHAR(16) NOT NULL)");
  for (int i = 0; i < 40; ++i) db.Exec("INSERT INTO tallied (k) VALUES (?)", "k" + std::to_string(i % 3));
}

// Writes of other sessions between the triggers' creation and the recount: committed ones (an insert, a
// change of key, a delete), and one still open that the recount has to wait for. Each is counted once.
TEST(EnsureTally, WritesRunningAtTheFirstStartAreCountedOnce) {
  SQO_REQUIRE_DB(dsn);
  auto db = dsn.Connect();
  auto other = dsn.Connect();
  freshTallied(*db);
  std::thread late;
  std::promise<void> inserted;
  auto writes = [&] {
    other->Exec("INSERT INTO tallied (k) VALUES ('k1'), ('k7')");
    other->Exec("UPDATE tallied SET k='k2' WHERE id=1");
    other->Exec("DELETE FROM tallied WHERE id IN (2, 3)");
    late = std::thread([&] {
      auto own = dsn.Connect();
      sqo::Tx tx = sqo::Begin(*own);
      tx.Exec("INSERT INTO tallied (k) VALUES ('k0'), ('k9')");
      inserted.set_value();
      // Commits once the recount runs, which then waits for these rows (the bound is a safety net only: the
      // outcome is to be the same either way).
      for (int i = 0; i < 500; ++i) {
        std::int64_t running = 0;
        sqo::Scan(other->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                               "'INSERT INTO `tallied_tally` %SELECT%'"),
                  running);
        if (running > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      tx.Done();
    });
    inserted.get_future().wait();
  };
  EXPECT_TRUE(sqo::EnsureTally(*db, "tallied", "k", "varchar(16) NOT NULL", writes));
  late.join();
  Counts c = tallyOf(*db);
  EXPECT_EQ(c.kept, c.counted);
  EXPECT_EQ(c.kept, (std::vector<std::string>{"k0: 14", "k1: 13", "k2: 13", "k7: 1", "k9: 1"}));

  // Kept from here on, and not counted again at the next start.
  db->Exec("UPDATE tallied SET k='k7' WHERE k='k0' AND id < 10");
  db->Exec("DELETE FROM tallied WHERE k='k9'");
  EXPECT_TRUE(sqo::EnsureTally(*db, "tallied", "k", "varchar(16) NOT NULL", [] {
    ADD_FAILURE() << "counted again with every trigger in place";
  }));
  c = tallyOf(*db);
  EXPECT_EQ(c.kept, c.counted);
}

// A delete spanning every slot of a key, still open, holds no tally row that an insert of the same key needs:
// the insert goes through at once rather than waiting out the lock time-out.
TEST(EnsureTally, AnOpenDeleteOfEverySlotHoldsUpNoInsert) {
  SQO_REQUIRE_DB(dsn);
  auto db = dsn.Connect();
  auto other = dsn.Connect();
  freshTallied(*db);
  ASSERT_TRUE(sqo::EnsureTally(*db, "tallied", "k", "varchar(16) NOT NULL"));
  {
    sqo::Tx del = sqo::Begin(*db);
    // The k1 rows 2, 5, ... 23: one in each of the eight slots, found by primary key (no gap locks).
    std::int64_t slots = 0;
    sqo::Scan(
        del.Query("SELECT COUNT(DISTINCT id % 8) FROM tallied WHERE id IN (2,5,8,11,14,17,20,23) AND k='k1'"),
        slots);
    ASSERT_EQ(slots, 8);
    del.Exec("DELETE FROM tallied WHERE id IN (2,5,8,11,14,17,20,23)");
    auto err = act::Catch([&] {
      sqo::Tx ins = sqo::Begin(*other);
      ins.Exec("SET SESSION innodb_lock_wait_timeout=1");
      for (int i = 0; i < 8; ++i) ins.Exec("INSERT INTO tallied (k) VALUES ('k1')");  // every slot once
      ins.Done();
    });
    EXPECT_FALSE(err) << err->what();
    del.Done();
  }
  Counts c = tallyOf(*db);
  EXPECT_EQ(c.kept, c.counted);
  EXPECT_EQ(c.kept, (std::vector<std::string>{"k0: 14", "k1: 13", "k2: 13"}));
}

// A table whose delete trigger an older version made (deletes counted in the inserts' slots) gets the current
// one at the next start, loses the old one, and is recounted: deletes before, during and after are counted
// once each.
TEST(EnsureTally, AnOlderDeleteTriggerIsReplacedAndTheCountKeptExact) {
  SQO_REQUIRE_DB(dsn);
  auto db = dsn.Connect();
  freshTallied(*db);
  ASSERT_TRUE(sqo::EnsureTally(*db, "tallied", "k", "varchar(16) NOT NULL"));
  // As an older version left it: counted, with its own delete trigger.
  db->Exec("DROP TRIGGER tallied_tr");
  db->Exec(
      "CREATE TRIGGER `tallied_td` AFTER DELETE ON `tallied` FOR EACH ROW INSERT INTO `tallied_tally` "
      "(`k`, slot, n) VALUES (OLD.`k`, OLD.id % 8, -1) ON DUPLICATE KEY UPDATE n=n-1");
  db->Exec("DELETE FROM tallied WHERE id IN (1, 2)");
  bool recounted = false;
  EXPECT_TRUE(sqo::EnsureTally(*db, "tallied", "k", "varchar(16) NOT NULL", [&] {
    recounted = true;
    db->Exec("DELETE FROM tallied WHERE id IN (3, 4)");
  }));
  EXPECT_TRUE(recounted);
  std::vector<std::string> names;
  sqo::FetchRow(
      db->Query("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=DATABASE() "
                "AND EVENT_OBJECT_TABLE='tallied' ORDER BY TRIGGER_NAME"),
      [&](const sqo::Record& r) {
        names.push_back(r.Str("TRIGGER_NAME"));
        return true;
      });
  EXPECT_EQ(names, (std::vector<std::string>{"tallied_ti", "tallied_tr", "tallied_tu"}));
  db->Exec("DELETE FROM tallied WHERE id IN (5, 6)");
  Counts c = tallyOf(*db);
  EXPECT_EQ(c.kept, c.counted);
  EXPECT_EQ(c.kept, (std::vector<std::string>{"k0: 12", "k1: 11", "k2: 11"}));
  db->Exec("DROP TABLE tallied");
  db->Exec("DROP TABLE tallied_tally");
}

// A start that stopped between making the triggers and counting leaves the count to the next start.
TEST(EnsureTally, ACountThatDidNotFinishIsDoneAtTheNextStart) {
  SQO_REQUIRE_DB(dsn);
  auto db = dsn.Connect();
  for (const char* key : {"k", ""}) {
    SCOPED_TRACE(std::string("key '") + key + "'");
    freshTallied(*db);
    const std::string type = *key ? "varchar(16) NOT NULL" : "";
    EXPECT_FALSE(sqo::EnsureTally(*db, "tallied", key, type, [] { throw act::Error("stopped"); }));
    db->Exec("INSERT INTO tallied (k) VALUES ('k1')");  // counted by its trigger
    EXPECT_TRUE(sqo::EnsureTally(*db, "tallied", key, type));
    db->Exec("DELETE FROM tallied WHERE id=5");
    std::int64_t kept = 0;
    sqo::Scan(db->Query("SELECT SUM(n) FROM tallied_tally"), kept);
    EXPECT_EQ(kept, 40);
    if (*key) {
      Counts c = tallyOf(*db);
      EXPECT_EQ(c.kept, c.counted);
    }
  }
  db->Exec("DROP TABLE tallied");
  db->Exec("DROP TABLE tallied_tally");
}

}  // namespace
