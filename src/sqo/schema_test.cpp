// The business schema in db/schema.sql: the defaults and keys that the service's statements rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "sqo/sqo.h"
#include "sqo/testing/test_db.h"

namespace {

// Drives the drop before loading, the delete before each test and the primary key check, so a
// table added to the schema gets all three only once it is listed here.
constexpr const char* kTables[] = {"device",  "distributor",  "distrib_app", "def_app",   "rel_app",
                                   "pub_app", "pub_app_user", "menu",        "_um_users", "_um_realm"};

// The schema is loaded once for the suite and its tables are shared by the tests; each test starts
// from empty tables because SetUp deletes the rows, so no test may count on rows left by another.
class Schema : public ::testing::Test {
 protected:
  // Without a DSN it returns quietly and leaves the missing database to each test's SetUp. A
  // statement that fails here throws, so a schema that does not load stops the suite before any of
  // its tests.
  static void SetUpTestSuite() {
    auto dsn = sqo::testing::FreshDatabase::Dsn();
    if (!dsn) return;
    auto db = dsn->Connect();
    // Tables left by an earlier run have to go first: a load that tolerates existing tables would
    // keep their old definitions, and the tests would then check those instead of the current
    // file.
    for (const char* t : kTables) db->Exec(std::string("DROP TABLE IF EXISTS `") + t + "`");
    // Loaded twice: the file must be safe to load on an existing database.
    for (int i = 0; i < 2; ++i) {
      for (const auto& stmt : sqo::testing::SqlStatements(TOLVA_SOURCE_DIR "/db/schema.sql")) db->Exec(stmt);
    }
  }

  void SetUp() override {
    SQO_REQUIRE_DB(dsn);
    db_ = dsn.Connect();
    // DELETE keeps the definitions loaded for the suite. It does not reset AUTO_INCREMENT counters
    // either, so a test must not expect particular generated ids.
    for (const char* t : kTables) db_->Exec(std::string("DELETE FROM `") + t + "`");
  }

  // Binds the key to the single placeholder of the query and expects exactly one row. A wrong
  // count is recorded as a failure without ending the test; with no row the caller goes on with an
  // empty Record, so further checks may fail after the first.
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
  // Comparing with an optional that holds a value checks two things at once: a NULL cell would be
  // an empty optional and would differ from the empty text.
  for (const char* col : {"name", "secret"}) EXPECT_EQ(app.Fields().at(col), std::optional<std::string>(""));
  EXPECT_EQ(app.Str("seq"), "0");

  // Times the database fills itself.
  db_->Exec("INSERT INTO distributor (id, name) VALUES (?, ?)", 12, "d");
  // The insert left the column out, so a time that is not zero can only have come from the table's
  // definition.
  EXPECT_FALSE(one("SELECT updated FROM distributor WHERE name = ?", "d").Time("updated").IsZero());
  db_->Exec("INSERT INTO rel_app (prod, rev, src) VALUES (?, ?, ?)", "P1", 3, "p1_3.apk");
  auto rel = one("SELECT * FROM rel_app WHERE src = ?", "p1_3.apk");
  EXPECT_FALSE(rel.Time("created").IsZero());
  EXPECT_EQ(rel.Fields().at("memo"), std::optional<std::string>(""));
  EXPECT_EQ(rel.Str("creator"), "0");
}

TEST_F(Schema, KeysTheStatementsRelyOn) {
  db_->Exec("INSERT INTO device (serial, distrib) VALUES (?, ?)", "SN1", 1);
  // The second row differs in distrib, so the refusal shows that serial is unique by itself and
  // not merely together with distrib.
  EXPECT_THROW(db_->Exec("INSERT INTO device (serial, distrib) VALUES (?, ?)", "SN1", 2), sqo::DbError);

  // Registering a release again only changes its memo.
  const char* reg =
      "INSERT INTO rel_app (prod, rev, src, memo, creator) VALUES (?, ?, ?, ?, ?) "
      "ON DUPLICATE KEY UPDATE memo = VALUES(memo)";
  // The two runs share prod and rev but differ in src, memo and creator, so it is the key on prod
  // and rev that must turn the second into an update. Only memo is in the update list: it goes
  // from "one" to "two", while src, creator and created keep the values of the first run.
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
  // The two statements differ in pub_id, so the second becomes an update only if phone is unique
  // by itself. With a key on the pair there would be two rows, and the size check would fail.
  db_->Exec(listPhone, 1, "13800000000");
  db_->Exec(listPhone, 2, "13800000000");
  auto phones = sqo::FetchRows(db_->Query("SELECT pub_id FROM pub_app_user WHERE phone = ?", "13800000000"));
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].Int("pub_id"), 2);
}

// A Galera cluster replicates rows by their primary key; a table without one cannot be relied on there.
TEST_F(Schema, EveryTableHasAPrimaryKey) {
  for (const char* t : kTables) {
    SCOPED_TRACE(t);
    std::int64_t keys = 0;
    // DATABASE() limits the count to the connected schema, so a table of the same name elsewhere
    // on the server does not count. A table that is missing gives 0, just like one without a key.
    sqo::Scan(db_->Query("SELECT COUNT(*) FROM information_schema.TABLE_CONSTRAINTS WHERE TABLE_SCHEMA = DATABASE() "
                         "AND TABLE_NAME = ? AND CONSTRAINT_TYPE = 'PRIMARY KEY'",
                         t),
              keys);
    EXPECT_EQ(keys, 1);
  }
}

// The statements that write distrib_app name their columns; its key column fills itself.
TEST_F(Schema, DistributorAppLinksTakeRowsWithoutAKey) {
  // Both rows carry the same pair, so a count of 2 shows that the key column fills itself and also
  // that no unique key covers distrib and appid.
  db_->Exec("INSERT INTO distrib_app (distrib, appid) VALUES (?, ?), (?, ?)", 7, "P1", 7, "P1");
  EXPECT_EQ(sqo::FetchRows(db_->Query("SELECT appid FROM distrib_app WHERE distrib = ?", 7)).size(), 2u);
}

// The service's own tables (the firmware module keeps their definitions in SQL files) have one too.
TEST(SchemaText, EveryFirmwareTableDefinitionHasAPrimaryKey) {
  namespace fs = std::filesystem;
  int files = 0;
  std::error_code ec;
  // With an error code the iterator does not throw on a directory that cannot be opened; the loop
  // just runs zero times, which the file count after it turns into a failure.
  for (const auto& e : fs::directory_iterator(fs::path(TOLVA_SOURCE_DIR) / "src" / "fwmgr" / "schema", ec)) {
    if (e.path().extension() != ".sql") continue;
    ++files;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("PRIMARY KEY"), std::string::npos) << e.path().filename().string();
  }
  EXPECT_GT(files, 0);
}

TEST_F(Schema, MenuAuthHoldsUnsigned64Bits) {
  // The values are zero, 2^40 (too wide for 32 bits), 2^63 (the first that a signed 64-bit column
  // cannot hold) and 2^64-1 (the largest). Each one is also part of its row's url, by which the
  // row is found again.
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
  // The largest unsigned 64-bit id must survive in both _um_users.id and rel_app.creator for the
  // join to find "root". Creator 99 has no user row: the LEFT JOIN still returns that release, and
  // IFNULL turns its missing name into empty text.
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

// ---- Column defaults in a form both MySQL 8 and MariaDB document: this machine only runs MariaDB, which also
// accepts forms that MySQL refuses (a literal default on a TEXT column), so the texts are checked as written.

struct Token {
  // A kWord is any unquoted run, numbers included; kName was in backquotes and kString in single
  // quotes, both stored without the outer quotes. Keeping them apart stops a word inside a comment
  // string or a quoted name from passing for a keyword.
  enum Kind { kWord, kName, kString, kPunct } kind;
  std::string text;
};

// Splits SQL text into tokens and drops white space and "--" comments. For example, h
// decimal(10,2) becomes the words h and decimal, then "(", 10, ",", 2 and ")". Each branch moves i
// forward, so the loop ends on any input.
std::vector<Token> tokenize(const std::string& sql) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < sql.size();) {
    char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      // A comment on a last line without a newline makes find return npos; the min turns that into
      // the end of the text.
      i = std::min(sql.find('\n', i), sql.size());
    } else if (c == '\'' || c == '`') {
      std::size_t j = i + 1;
      for (; j < sql.size(); ++j) {
        // A backslash escapes the next character in strings only; in a backquoted name it is an
        // ordinary character.
        if (c == '\'' && sql[j] == '\\') {
          ++j;
        } else if (sql[j] == c) {
          if (j + 1 >= sql.size() || sql[j + 1] != c) break;
          ++j;  // a doubled quote stands for itself
        }
      }
      // The text is stored as written, so 'it''s' keeps both inner quotes. A quote that is never
      // closed takes the rest of the input, and the next i lies past the end.
      out.push_back({c == '`' ? Token::kName : Token::kString, sql.substr(i + 1, j - i - 1)});
      i = j + 1;
    } else if (std::string_view("(),;=").find(c) != std::string_view::npos) {
      out.push_back({Token::kPunct, std::string(1, c)});
      ++i;
    } else {
      std::size_t j = i;
      while (j < sql.size() && !std::isspace(static_cast<unsigned char>(sql[j])) &&
             std::string_view("(),;=`'").find(sql[j]) == std::string_view::npos) {
        ++j;
      }
      out.push_back({Token::kWord, sql.substr(i, j - i)});
      i = j;
    }
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The word must be given in upper case, since only the token's text is converted.
bool isWord(const Token& t, const char* word) { return t.kind == Token::kWord && upper(t.text) == word; }
bool isPunct(const Token& t, const char* p) { return t.kind == Token::kPunct && t.text == p; }

bool isNumber(const Token& t) {
  if (t.kind != Token::kWord || t.text.empty()) return false;
  // A sign is skipped once and something must follow it: "-1.5" is a number, "-" alone is not.
  std::size_t i = t.text[0] == '-' || t.text[0] == '+' ? 1 : 0;
  return i < t.text.size() && t.text.find_first_not_of("0123456789.", i) == std::string::npos;
}

// "table.column: DEFAULT x" for every column default that one of the two servers refuses: a default on a
// TEXT, BLOB, JSON or spatial column must be an expression in parentheses (or NULL); other columns take a
// literal, NULL, CURRENT_TIMESTAMP[(n)] or an expression in parentheses.
std::vector<std::string> unportableDefaults(const std::string& sql) {
  static const std::set<std::string> kLong = {"TINYTEXT", "TEXT",       "MEDIUMTEXT", "LONGTEXT", "TINYBLOB",
                                              "BLOB",     "MEDIUMBLOB", "LONGBLOB",   "JSON",     "GEOMETRY",
                                              "POINT",    "LINESTRING", "POLYGON"};
  static const std::set<std::string> kNotColumns = {"PRIMARY", "KEY",      "UNIQUE",  "INDEX", "CONSTRAINT",
                                                    "FOREIGN", "FULLTEXT", "SPATIAL", "CHECK"};
  std::vector<std::string> found;
  const std::vector<Token> toks = tokenize(sql);
  for (std::size_t i = 0; i + 2 < toks.size(); ++i) {
    if (!isWord(toks[i], "CREATE") || !isWord(toks[i + 1], "TABLE")) continue;
    std::size_t j = i + 2;
    std::string table;
    // The last token before the parenthesis that is not part of IF NOT EXISTS is taken as the
    // table name.
    for (; j < toks.size() && !isPunct(toks[j], "("); ++j) {
      if (!isWord(toks[j], "IF") && !isWord(toks[j], "NOT") && !isWord(toks[j], "EXISTS")) table = toks[j].text;
    }
    // The definitions: items separated by commas at the first level of parentheses.
    int depth = 0;
    std::vector<Token> item;
    for (++j; j < toks.size(); ++j) {
      const Token& t = toks[j];
      // Only a comma or parenthesis at depth 0 ends an item. The comma in decimal(10,2) is met at
      // depth 1 and stays in the item, so the DEFAULT after it still belongs to the same column.
      if (depth > 0 || !(isPunct(t, ",") || isPunct(t, ")"))) {
        if (isPunct(t, "(")) ++depth;
        if (isPunct(t, ")")) --depth;
        item.push_back(t);
        continue;
      }
      if (item.size() >= 2 && !kNotColumns.count(upper(item[0].text))) {
        const bool isLong = kLong.count(upper(item[1].text)) > 0;
        // Tokens 0 and 1 are the column's name and type, so the search starts at 2; the bound
        // guarantees that a token follows DEFAULT.
        for (std::size_t k = 2; k + 1 < item.size(); ++k) {
          if (!isWord(item[k], "DEFAULT")) continue;
          const Token& v = item[k + 1];
          // NULL or an opening parenthesis passes for any type. A bare call such as uuid() fails,
          // because its first token is the plain word uuid, and that word is what gets reported.
          bool ok = isPunct(v, "(") || isWord(v, "NULL");
          if (!isLong) ok = ok || v.kind == Token::kString || isNumber(v) || isWord(v, "CURRENT_TIMESTAMP");
          if (!ok) {
            found.push_back(table + "." + item[0].text + ": DEFAULT " +
                            (v.kind == Token::kString ? "'" + v.text + "'" : v.text));
          }
        }
      }
      item.clear();
      // Stopping at the closing parenthesis keeps table options such as DEFAULT CHARSET from being
      // read as column defaults.
      if (isPunct(t, ")")) break;
    }
    i = j;
  }
  return found;
}

TEST(SchemaText, DefaultsCheckFindsTheFormsOneServerRefuses) {
  const std::string ddl =
      "CREATE TABLE IF NOT EXISTS `t` (\n"
      "  `a` TEXT NOT NULL DEFAULT '' COMMENT 'a default, literally',\n"
      "  `b` TEXT NOT NULL DEFAULT (''),\n"
      "  `c` json DEFAULT NULL,\n"
      "  `d` INT NOT NULL DEFAULT 0,\n"
      "  `e` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),\n"
      "  `f` VARCHAR(36) NOT NULL DEFAULT uuid(),\n"
      "  `g` mediumblob DEFAULT 'x',\n"
      "  `h` decimal(10,2) DEFAULT -1.5,\n"
      "  `i` varchar(8) DEFAULT 'it''s',\n"
      "  PRIMARY KEY (`d`), KEY `k` (`e`)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='no TEXT DEFAULT here';\n"
      "CREATE TABLE u (x longtext DEFAULT 'y');";
  // The findings come in source order. Columns b, c, d, e, h and i pass; the comma and the word
  // "default" inside a's comment and the DEFAULT in the table options must not add entries.
  EXPECT_EQ(unportableDefaults(ddl),
            (std::vector<std::string>{"t.a: DEFAULT ''", "t.f: DEFAULT uuid", "t.g: DEFAULT 'x'", "u.x: DEFAULT 'y'"}));
}

// The business schema and the tables the service creates itself (the firmware module keeps its definitions
// in SQL files) keep to column defaults both servers document.
TEST(SchemaText, EveryTableDefinitionUsesPortableDefaults) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files = {fs::path(TOLVA_SOURCE_DIR) / "db" / "schema.sql"};
  std::error_code ec;
  // If this directory cannot be opened, only the business schema is checked here; the file count
  // in the primary key test above fails in that case.
  for (const auto& e : fs::directory_iterator(fs::path(TOLVA_SOURCE_DIR) / "src" / "fwmgr" / "schema", ec)) {
    if (e.path().extension() == ".sql") files.push_back(e.path());
  }
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    std::ifstream in(f);
    // A file that did not open would read as empty text, which has no findings and would pass.
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(unportableDefaults(text.str()), std::vector<std::string>{});
  }
}

}  // namespace
