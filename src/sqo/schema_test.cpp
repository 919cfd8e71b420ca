// The business schema in db/schema.sql: the defaults and keys that the service's statements rely on.
#include <gtest/gtest.h>

#include "sqo/sqo.h"
#include "sqo/testing/test_db.h"

namespace {

constexpr const char* kTables[] = {"device",  "distributor",  "distrib_app", "def_app",   "rel_app",
                                   "pub_app", "pub_app_user", "menu",        "_um_users", "_um_realm"};

class Schema : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dsn = sqo::testing::FreshDatabase::Dsn();
    if (!dsn) return;
    auto db = dsn->Connect();
    for (const char* t : kTables) db->Exec(std::string("DROP TABLE IF EXISTS `") + t + "`");
    // Loaded twice: the file must be safe to load on an existing database.
    for (int i = 0; i < 2; ++i) {
      for (const auto& stmt : sqo::testing::SqlStatements(TOLVA_SOURCE_DIR "/db/schema.sql")) db->Exec(stmt);
    }
  }

  void SetUp() override {
    SQO_REQUIRE_DB(dsn);
    db_ = dsn.Connect();
    for (const char* t : kTables) db_->Exec(std::string("DELETE FROM `") + t + "`");
  }

  sqo::Record one(std::string_view sql, const std::string& key) {
    auto rows = sqo::FetchRows(db_->Query(sql, key));
    EXPECT_EQ(rows.size(), 1u) << sql;
    return rows.empty() ? sqo::Record() : rows[0];
  }

  std::shared_ptr<sqo::DB> db_;
};

TEST_F(Schema, OmittedColumnsReadBackAsEmptyTextAndZero) {
  db_->Exec("INSERT INTO device (serial, distrib) VALUES (?, ?)", "SN1", 7);
  auto dev = one("SELECT * FROM device WHERE serial = ?", "SN1");
  EXPECT_FALSE(dev.IsNull("servicer"));
  EXPECT_EQ(dev.Str("servicer"), "");
  EXPECT_FALSE(dev.IsNull("network"));
  EXPECT_EQ(dev.Str("network"), "");
  EXPECT_EQ(dev.Str("status"), "0");

  db_->Exec("INSERT INTO def_app (prod) VALUES (?)", "P1");
  auto app = one("SELECT * FROM def_app WHERE prod = ?", "P1");
  for (const char* col : {"name", "secret"}) EXPECT_EQ(app.Fields().at(col), std::optional<std::string>(""));
  EXPECT_EQ(app.Str("seq"), "0");

  // Times the database fills itself.
  db_->Exec("INSERT INTO distributor (id, name) VALUES (?, ?)", 12, "d");
  EXPECT_FALSE(one("SELECT updated FROM distributor WHERE name = ?", "d").Time("updated").IsZero());
  db_->Exec("INSERT INTO rel_app (prod, rev, src) VALUES (?, ?, ?)", "P1", 3, "p1_3.apk");
  auto rel = one("SELECT * FROM rel_app WHERE src = ?", "p1_3.apk");
  EXPECT_FALSE(rel.Time("created").IsZero());
  EXPECT_EQ(rel.Fields().at("memo"), std::optional<std::string>(""));
  EXPECT_EQ(rel.Str("creator"), "0");
}

TEST_F(Schema, KeysTheStatementsRelyOn) {
  db_->Exec("INSERT INTO device (serial, distrib) VALUES (?, ?)", "SN1", 1);
  EXPECT_THROW(db_->Exec("INSERT INTO device (serial, distrib) VALUES (?, ?)", "SN1", 2), sqo::DbError);

  // Registering a release again only changes its memo.
  const char* reg =
      "INSERT INTO rel_app (prod, rev, src, memo, creator) VALUES (?, ?, ?, ?, ?) "
      "ON DUPLICATE KEY UPDATE memo = VALUES(memo)";
  db_->Exec(reg, "P1", 5, "first.apk", "one", std::uint64_t{11});
  auto before = one("SELECT * FROM rel_app WHERE prod = ?", "P1");
  db_->Exec(reg, "P1", 5, "second.apk", "two", std::uint64_t{22});
  auto after = one("SELECT * FROM rel_app WHERE prod = ?", "P1");
  EXPECT_EQ(after.Str("memo"), "two");
  EXPECT_EQ(after.Str("src"), "first.apk");
  EXPECT_EQ(after.Str("creator"), "11");
  EXPECT_EQ(after.Str("created"), before.Str("created"));

  // One publication per product revision.
  db_->Exec("INSERT INTO pub_app (prod, rev) VALUES (?, ?)", "P1", 5);
  EXPECT_THROW(db_->Exec("INSERT INTO pub_app (prod, rev) VALUES (?, ?)", "P1", 5), sqo::DbError);

  // Listing a phone again moves it to the newer publication instead of adding a row.
  const char* listPhone =
      "INSERT INTO pub_app_user (pub_id, phone) VALUES (?, ?) ON DUPLICATE KEY UPDATE pub_id = "
      "VALUES(pub_id)";
  db_->Exec(listPhone, 1, "13800000000");
  db_->Exec(listPhone, 2, "13800000000");
  auto phones = sqo::FetchRows(db_->Query("SELECT pub_id FROM pub_app_user WHERE phone = ?", "13800000000"));
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].Int("pub_id"), 2);
}

TEST_F(Schema, MenuAuthHoldsUnsigned64Bits) {
  const std::uint64_t values[] = {0, 1099511627776ULL, 9223372036854775808ULL, 18446744073709551615ULL};
  for (std::uint64_t v : values) {
    sqo::InsertRow(*db_, "menu", {{"url", "/m" + std::to_string(v)}, {"title", "t"}, {"auth", v}});
  }
  for (std::uint64_t v : values) {
    SCOPED_TRACE(v);
    auto r = one("SELECT * FROM menu WHERE url = ?", "/m" + std::to_string(v));
    EXPECT_EQ(r.Uint("auth"), v);
    EXPECT_EQ(r.Str("parent"), "");
    EXPECT_EQ(r.Str("icon"), "");
  }
}

TEST_F(Schema, UserManagementTables) {
  db_->Exec("INSERT INTO _um_users (id, name) VALUES (?, ?)", std::uint64_t{18446744073709551615ULL}, "root");
  db_->Exec("INSERT INTO rel_app (prod, rev, creator) VALUES (?, ?, ?)", "P", 1,
            std::uint64_t{18446744073709551615ULL});
  db_->Exec("INSERT INTO rel_app (prod, rev, creator) VALUES (?, ?, ?)", "P", 2, 99);
  auto rows = sqo::FetchRows(db_->Query(
      "SELECT r.rev, IFNULL(u.name, '') AS name FROM rel_app r LEFT JOIN _um_users u ON u.id = r.creator "
      "WHERE r.prod = ? ORDER BY r.rev",
      "P"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Str("name"), "root");
  EXPECT_EQ(rows[1].Str("name"), "");
  db_->Exec("INSERT INTO _um_realm (tag, name) VALUES (?, ?)", "tolva", "Tolva");
  EXPECT_THROW(db_->Exec("INSERT INTO _um_realm (tag, name) VALUES (?, ?)", "tolva", "again"), sqo::DbError);
}

}  // namespace
