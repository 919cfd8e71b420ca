// One fresh database per test binary with the business schema loaded, shared by the suites of tests/db.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sqo/sqo.h"
#include "sqo/testing/test_db.h"

namespace persist {

// The business schema loaded into this binary's fresh database.
class SchemaDatabase : public sqo::testing::FreshDatabase {
 public:
  SchemaDatabase() : FreshDatabase("tolva_test_persist", TOLVA_SOURCE_DIR "/db/schema.sql") {}
};

// A pooled handle on this binary's database, made once; null when no test server is configured.
inline std::shared_ptr<sqo::DB> TestDb() {
  static std::shared_ptr<sqo::DB> db = [] {
    auto dsn = SchemaDatabase::Dsn();
    return dsn ? dsn->Connect() : nullptr;
  }();
  return db;
}

inline std::int64_t Count(sqo::DB& db, const std::string& sql) {
  std::int64_t n = -1;
  sqo::Scan(db.Query(sql), n);
  return n;
}

}  // namespace persist

#define PERSIST_REQUIRE_DB(var)   \
  auto var = ::persist::TestDb(); \
  if (!var) GTEST_SKIP() << "TOLVA_TEST_DB_* not set (scripts/db start)"
