#include "sqo/ddl.h"

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "act/act.h"

namespace sqo {

namespace {
constexpr unsigned kDuplicateKeyName = 1061;  // ER_DUP_KEYNAME
constexpr unsigned kDuplicateColumn = 1060;  // ER_DUP_FIELDNAME
constexpr unsigned kTriggerExists = 1359;     // ER_TRG_ALREADY_EXISTS
// The tally table's comment once it has been counted with all its triggers in place.
constexpr const char* kTallyCounted = "counted by its triggers";

// Runs `alter` unless `look` (a COUNT over information_schema, given the table and the name) finds the thing
// there already. Two processes starting together may both find it missing; the later ALTER then fails with
// `alreadyThere`, which is what was wanted.
void ensure(Operator& op, const char* look, const std::string& table, const std::string& name,
            const std::string& alter, unsigned alreadyThere) {
  std::int64_t n = 0;
  Scan(op.Query(look, table, name), n);
  if (n > 0) return;
  try {
    op.Exec(alter);
  } catch (const DbError& e) {
    if (e.Code() != alreadyThere) throw;
  }
}
}  // namespace

void EnsureIndex(Operator& op, const std::string& table, const std::string& name,
                 const std::string& columns) {
  ensure(op,
         "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME=? AND "
         "INDEX_NAME=?",
         table, name, "ALTER TABLE `" + table + "` ADD INDEX `" + name + "` (" + columns + ")", kDuplicateKeyName);
}

void EnsureColumn(Operator& op, const std::string& table, const std::string& name,
                  const std::string& definition) {
  ensure(op,
         "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME=? AND "
         "COLUMN_NAME=?",
         table, name, "ALTER TABLE `" + table + "` ADD COLUMN `" + name + "` " + definition, kDuplicateColumn);
}

bool EnsureTally(DB& db, const std::string& table, const std::string& key, const std::string& keyType,
                 const std::function<void()>& beforeRecount) {
  const std::string tallyName = table + "_tally";
  const std::string tally = "`" + tallyName + "`";
  const std::string on = " ON `" + table + "` FOR EACH ROW ";
  const std::string k = key.empty() ? "" : "`" + key + "`";
  const std::string kc = key.empty() ? "" : k + ", ";
  const std::string cols = "(" + kc + "slot, n)";
  auto row = [&](const char* which, const char* n, const char* slotPlus = "") {
    const std::string w(which), slot = w + ".id % 8" + slotPlus;
    return key.empty() ? slot + ", " + n : w + "." + k + ", " + slot + ", " + n;
  };
  // Trigger names by suffix: short, as a table name may take 60 of a trigger name's 64 characters.
  // Deletes count in slots 8-15, apart from the inserts' 0-7: a bulk delete (a retention run, hundreds of
  // rows a transaction, touching every slot of a key) then never holds a row that an insert waits for.
  std::vector<std::pair<std::string, std::string>> triggers = {
      {"_ti", "AFTER INSERT" + on + "INSERT INTO " + tally + " " + cols + " VALUES (" + row("NEW", "1") +
                  ") ON DUPLICATE KEY UPDATE n=n+1"},
      {"_tr", "AFTER DELETE" + on + "INSERT INTO " + tally + " " + cols + " VALUES (" +
                  row("OLD", "-1", " + 8") + ") ON DUPLICATE KEY UPDATE n=n-1"},
      // Both rows in key order, so that two such updates cannot deadlock on them; nothing when neither the
      // key nor the slot changes.
      {"_tu", "AFTER UPDATE" + on + "INSERT INTO " + tally + " " + cols + " SELECT * FROM (SELECT " +
                  (key.empty() ? "" : "OLD." + k + " AS " + k + ", ") +
                  "OLD.id % 8 AS slot, -1 AS n UNION ALL SELECT " + row("NEW", "1") + ") AS c WHERE " +
                  (key.empty() ? "" : "OLD." + k + "<>NEW." + k + " OR ") +
                  "OLD.id % 8<>NEW.id % 8 ORDER BY " + kc + "slot ON DUPLICATE KEY UPDATE n=" + tally +
                  ".n+VALUES(n)"},
  };
  // The recount adds to each count what it lacks (rows present less the count), read in one statement, and the
  // triggers only ever add too; so writes that run meanwhile, before, during or after it, whether their trigger
  // fired before or after, all end up counted once. Its read takes shared locks (an INSERT ... SELECT does at
  // the servers' default isolation), so a second recount waits for the first and then finds nothing to add.
  const std::string recount = "INSERT INTO " + tally + " " + cols + " SELECT " + kc + "slot, c FROM (SELECT " + kc +
                              "slot, SUM(c) AS c FROM (SELECT " + kc + "id % 8 AS slot, COUNT(*) AS c FROM `" +
                              table + "` GROUP BY " + kc + "id % 8 UNION ALL SELECT " + kc + "slot, -n FROM " +
                              tally + ") AS d GROUP BY " + kc + "slot) AS e WHERE c<>0 ON DUPLICATE KEY UPDATE n=" +
                              tally + ".n+VALUES(n)";
  auto err = act::Catch([&] {
    db.Exec("CREATE TABLE IF NOT EXISTS " + tally + " (" + (key.empty() ? "" : k + " " + keyType + ", ") +
            "`slot` tinyint NOT NULL, `n` bigint NOT NULL DEFAULT 0, PRIMARY KEY (" + kc + "`slot`)) ENGINE=InnoDB");
    std::set<std::string> present;
    FetchRow(
        db.Query("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=DATABASE() AND "
                 "EVENT_OBJECT_TABLE=?",
                 table),
        [&](const Record& r) {
          present.insert(r.Str("TRIGGER_NAME"));
          return true;
        });
    std::string comment;
    Scan(db.Query("SELECT TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
                  "TABLE_NAME=?",
                  tallyName),
         comment);
    bool counted = comment == kTallyCounted;
    auto uncount = [&] {
      // A count made while a trigger was missing (or doubled) lacks (or doubles) that trigger's changes:
      // unmarked before the triggers change, so that a stop before the recount below leaves it to the next
      // start.
      if (counted) db.Exec("ALTER TABLE " + tally + " COMMENT ''");
      counted = false;
    };
    for (const auto& [suffix, body] : triggers) {
      if (present.count(table + suffix)) continue;
      uncount();
      try {
        db.Exec("CREATE TRIGGER `" + table + suffix + "` " + body);
      } catch (const DbError& e) {
        if (e.Code() != kTriggerExists) throw;  // another process made it at the same moment
      }
    }
    // The delete trigger of older versions, which counted deletes in the inserts' slots; dropped once its
    // successor exists, so that a delete is never missed (counted twice meanwhile, which the recount mends).
    for (const char* retired : {"_td"}) {
      if (!present.count(table + retired)) continue;
      uncount();
      db.Exec("DROP TRIGGER IF EXISTS `" + table + retired + "`");
    }
    if (counted) return;
    if (beforeRecount) beforeRecount();
    for (int attempt = 0;; ++attempt) {
      try {
        db.Exec(recount);
        break;
      } catch (const DbError& e) {
        // A writer or another recount met this one on a row; nothing of the statement was kept.
        if (e.Code() != kErrDeadlock || attempt == 2) throw;
      }
    }
    db.Exec("ALTER TABLE " + tally + " COMMENT '" + std::string(kTallyCounted) + "'");
  });
  return !err;
}

void DropIndexIfPresent(Operator& op, const std::string& table, const std::string& name) {
  constexpr unsigned kCantDropKey = 1091;  // ER_CANT_DROP_FIELD_OR_KEY
  std::int64_t n = 0;
  Scan(op.Query("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE() AND "
                "TABLE_NAME=? AND INDEX_NAME=?",
                table, name),
       n);
  if (n == 0) return;
  try {
    op.Exec("ALTER TABLE `" + table + "` DROP INDEX `" + name + "`");
  } catch (const DbError& e) {
    if (e.Code() != kCantDropKey) throw;
  }
}

}  // namespace sqo
