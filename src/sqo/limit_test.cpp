// Statement time limits and index upkeep against the private MariaDB (the database comes from db_test.cpp's
// environment in the same binary).
#include "sqo/limit.h"

#include <gtest/gtest.h>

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

}  // namespace
