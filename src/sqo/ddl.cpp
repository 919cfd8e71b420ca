#include "sqo/ddl.h"

#include <set>
#include <utility>
#include <vector>

#include "act/act.h"

namespace sqo {

namespace {
constexpr unsigned kDuplicateKeyName = 1061;  // ER_DUP_KEYNAME
}  // namespace

void EnsureIndex(Operator& op, const std::string& table, const std::string& name,
                 const std::string& columns) {
  std::int64_t n = 0;
  Scan(op.Query("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE() AND "
                "TABLE_NAME=? AND INDEX_NAME=?",
                table, name),
       n);
  if (n > 0) return;
  try {
    op.Exec("ALTER TABLE `" + table + "` ADD INDEX `" + name + "` (" + columns + ")");
  } catch (const DbError& e) {
    if (e.Code() != kDuplicateKeyName) throw;
  }
}

bool EnsureTally(DB& db, const std::string& table, const std::string& key, const std::string& keyType) {
  const std::string tally = "`" + table + "_tally`";
  const std::string on = " ON `" + table + "` FOR EACH ROW ";
  const std::string k = key.empty() ? "" : "`" + key + "`";
  const std::string cols = key.empty() ? "(slot, n)" : "(" + k + ", slot, n)";
  auto row = [&](const char* which, const char* n) {
    const std::string w(which);
    return key.empty() ? w + ".id % 8, " + n : w + "." + k + ", " + w + ".id % 8, " + n;
  };
  // Trigger names by suffix: short, as a table name may take 60 of a trigger name's 64 characters.
  std::vector<std::pair<std::string, std::string>> triggers = {
      {"_ti", "AFTER INSERT" + on + "INSERT INTO " + tally + " " + cols + " VALUES (" + row("NEW", "1") +
                  ") ON DUPLICATE KEY UPDATE n=n+1"},
      {"_td", "AFTER DELETE" + on + "INSERT INTO " + tally + " " + cols + " VALUES (" + row("OLD", "-1") +
                  ") ON DUPLICATE KEY UPDATE n=n-1"},
      // Both rows in key order, so that two such updates cannot deadlock on them; nothing when neither the
      // key nor the slot changes.
      {"_tu", "AFTER UPDATE" + on + "INSERT INTO " + tally + " " + cols + " SELECT * FROM (SELECT " +
                  (key.empty() ? "" : "OLD." + k + " AS " + k + ", ") +
                  "OLD.id % 8 AS slot, -1 AS n UNION ALL SELECT " + row("NEW", "1") + ") AS c WHERE " +
                  (key.empty() ? "" : "OLD." + k + "<>NEW." + k + " OR ") +
                  "OLD.id % 8<>NEW.id % 8 ORDER BY " + (key.empty() ? "" : k + ", ") +
                  "slot ON DUPLICATE KEY UPDATE n=" + tally + ".n+VALUES(n)"},
  };
  auto err = act::Catch([&] {
    db.Exec("CREATE TABLE IF NOT EXISTS " + tally + " (" + (key.empty() ? "" : k + " " + keyType + ", ") +
            "`slot` tinyint NOT NULL, `n` bigint NOT NULL DEFAULT 0, PRIMARY KEY (" +
            (key.empty() ? "" : k + ", ") + "`slot`)) ENGINE=InnoDB");
    std::set<std::string> present;
    FetchRow(
        db.Query("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=DATABASE() AND "
                 "EVENT_OBJECT_TABLE=?",
                 table),
        [&](const Record& r) {
          present.insert(r.Str("TRIGGER_NAME"));
          return true;
        });
    bool made = false;
    for (const auto& [suffix, body] : triggers) {
      if (present.count(table + suffix)) continue;
      db.Exec("CREATE TRIGGER `" + table + suffix + "` " + body);
      made = true;
    }
    if (!made) return;
    Tx tx = Begin(db);
    tx.Exec("DELETE FROM " + tally);
    tx.Exec("INSERT INTO " + tally + " " + cols + " SELECT " + (key.empty() ? "" : k + ", ") +
            "id % 8, COUNT(*) FROM `" + table + "` GROUP BY " + (key.empty() ? "" : k + ", ") + "id % 8");
    tx.Done();
  });
  return !err;
}

}  // namespace sqo
