// Test support for code that needs the private MariaDB: the TOLVA_TEST_DB_* variables written by scripts/db,
// and one fresh database per test binary, dropped when the binary ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sqo/sqo.h"

namespace sqo::testing {

// The shared test server as scripts/db describes it; nothing when the variables are absent.
inline std::optional<DSN> ServerDsn() {
  const char* host = std::getenv("TOLVA_TEST_DB_HOST");
  const char* port = std::getenv("TOLVA_TEST_DB_PORT");
  const char* user = std::getenv("TOLVA_TEST_DB_USER");
  const char* pass = std::getenv("TOLVA_TEST_DB_PASSWORD");
  const char* name = std::getenv("TOLVA_TEST_DB_NAME");
  if (!host || !port || !user || !name) return std::nullopt;
  DSN d;
  d.Host = host;
  d.Port = std::atoi(port);
  d.User = user;
  d.Pass = pass ? pass : "";
  d.Name = name;
  return d;
}

// The statements of an SQL file, split at semicolons that end a line; comments are left to the server.
inline std::vector<std::string> SqlStatements(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw act::Error("cannot read " + path);
  std::vector<std::string> out;
  std::string line, cur;
  while (std::getline(in, line)) {
    if (line.rfind("--", 0) == 0) continue;
    cur += line + "\n";
    auto end = line.find_last_not_of(" \t\r");
    if (end != std::string::npos && line[end] == ';') {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (cur.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(cur);
  return out;
}

// Creates the database `prefix_<pid>` on the shared server for this process, with the statements of `schema` (an
// SQL file) when one is named, and drops it at the end.
class FreshDatabase : public ::testing::Environment {
 public:
  explicit FreshDatabase(std::string prefix, std::string schema = {})
      : name_(std::move(prefix) + "_" + std::to_string(getpid())), schema_(std::move(schema)) {}

  void SetUp() override {
    auto dsn = ServerDsn();
    if (!dsn) return;
    admin_ = dsn->Connect();
    admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
    admin_->Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    instance_ = this;
    if (schema_.empty()) return;
    auto db = Dsn()->Connect();
    for (const auto& stmt : SqlStatements(schema_)) db->Exec(stmt);
  }
  void TearDown() override {
    if (admin_) admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
    instance_ = nullptr;
  }

  // The DSN of this binary's database, or nothing when no test server is configured.
  static std::optional<DSN> Dsn() {
    if (!instance_) return std::nullopt;
    DSN d = *ServerDsn();
    d.Name = instance_->name_;
    return d;
  }

 private:
  inline static FreshDatabase* instance_ = nullptr;
  std::string name_;
  std::string schema_;
  std::shared_ptr<DB> admin_;
};

}  // namespace sqo::testing

// Skips the current test when no test server is configured (scripts/test always configures one).
#define SQO_REQUIRE_DB(dsn_var)                                                     \
  auto dsn_var##_opt = ::sqo::testing::FreshDatabase::Dsn();                        \
  if (!dsn_var##_opt) GTEST_SKIP() << "TOLVA_TEST_DB_* not set (scripts/db start)"; \
  ::sqo::DSN dsn_var = *dsn_var##_opt
