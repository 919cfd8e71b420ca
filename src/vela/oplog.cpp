#include "vela/oplog.h"
#include "base/ident.h"
#include "base/sleep.h"
#include "base/text.h"
#include "vela/paging.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "lum/lum.h"
#include "sqo/ddl.h"
#include "sqo/sqo.h"
#include "vela/i18n.h"
#include "vela/token_param.h"
#include "zep/args.h"
#include "zep/mux.h"
#include "zep/param.h"

namespace vela {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr auto kRetentionEvery = 1h;
// Properties that name columns of the record, never shown among its arguments.
constexpr const char* kReservedProps[] = {"id", "action", "oper_id", "oper_name", "cli_addr", "timestamp"};
// Action keys the console offers as filters.
constexpr const char* kKnownActions[] = {"fw_ver_mgr", "user_mgr", "pub_fw_mgr", "pub_app_mgr",
                                         "fw_rollout_mgr"};

// Written by InitOpLogger during start-up; read by every later call.
struct Target {
  std::shared_ptr<sqo::DB> db;
  std::string table;  // empty until InitOpLogger
  bool tally = false;  // whether the per-action tally is kept
};
// Guards the whole of gTarget, so that a reader never pairs the handle of one InitOpLogger call
// with the table of another.
std::mutex gTargetMu;
Target gTarget;

// Returns a copy, so the mutex is not held during SQL and the copied shared_ptr keeps the database
// alive for as long as the caller uses it.
Target target() {
  std::lock_guard lock(gTargetMu);
  return gTarget;
}

void checkIdentifier(const std::string& name) {
  bool ok = base::IsIdentifier(name, 60);
  act::Assert(ok, "oplog: invalid table name '" + name + "'");
}

std::string createMainSql(const std::string& t) {
  return "CREATE TABLE IF NOT EXISTS `" + t +
         "` (\n"
         "  `id` bigint NOT NULL AUTO_INCREMENT COMMENT '自增主键',\n"
         "  `oper_id` bigint NOT NULL COMMENT '操作者ID',\n"
         "  `oper_name` varchar(255) NOT NULL COMMENT '操作者昵称',\n"
         "  `action` varchar(128) NOT NULL COMMENT '操作名称',\n"
         "  `cli_addr` varchar(64) NOT NULL DEFAULT '' COMMENT '远端IP地址',\n"
         "  `props` json DEFAULT NULL COMMENT '属性',\n"
         "  `timestamp` bigint NOT NULL COMMENT '操作时间戳（毫秒级）',\n"
         "  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),\n"
         "  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),\n"
         "  PRIMARY KEY (`id`),\n"
         "  KEY `oper` (`oper_id`),\n"
         "  KEY `idx_timestamp` (`timestamp`),\n"
         "  KEY `idx_action_timestamp` (`action`,`timestamp`),\n"
         "  KEY `idx_created` (`created`)\n"
         ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='操作记录'";
}

std::string createIndexSql(const std::string& t) {
  return "CREATE TABLE IF NOT EXISTS `" + t +
         "_idx` (\n"
         "  `id` bigint NOT NULL AUTO_INCREMENT COMMENT '自增主键',\n"
         "  `oplog_id` bigint NOT NULL COMMENT '操作记录ID',\n"
         "  `idx` varchar(255) DEFAULT NULL COMMENT '索引值',\n"
         "  PRIMARY KEY (`id`),\n"
         "  KEY `idx` (`idx`),\n"
         "  KEY `idx_oplog_id` (`oplog_id`)\n"
         ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='操作记录索引'";
}

// The type of the action column, for the per-action tally the console's totals read (collation included, so
// that an action matches there exactly the records it matches here).
constexpr const char* kActionType = "varchar(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci NOT NULL";

// Records removed per retention transaction, at most and at least; the size between follows how long the last
// transaction took (internal::NextBatch), so that none holds its row locks for much more than kBatchTarget.
constexpr std::int64_t kPurgeBatch = 500;
constexpr std::int64_t kPurgeBatchMin = 10;
// Index rows checked per statement when orphans are swept, at most and at least.
constexpr std::int64_t kSweepBatch = 10000;
constexpr std::int64_t kSweepBatchMin = 200;

// Integers, floats and decimal or "0x" texts; anything else counts as 0.
std::int64_t toInt64(const json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Casting a double outside the range of int64 is undefined behaviour. 9.2e18 lies just below
    // 2^63 (about 9.223e18), so whatever passes this test can be cast.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return zep::ParseInt(v.get<std::string>(), 0, 64).value_or(0);
  return 0;
}

// A value bound as text: NULL for null, text as it is, anything else in its JSON form.
sqo::Value textValue(const json& v) {
  if (v.is_null()) return sqo::Value();
  if (v.is_string()) return sqo::Value(v.get<std::string>());
  return sqo::Value(v.dump());
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives "?,?,?" for 3 and an empty text for 0. An empty IN () is a syntax error in MySQL, so
// callers add the clause only when they have values.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// One listed record: its column texts and its properties.
struct Listed {
  std::map<std::string, std::string> columns;
  std::map<std::string, std::string> props;
};

struct ListedPage {
  std::int64_t total = 0;
  std::vector<Listed> list;
};

// Properties of a record when they are a JSON object of texts.
std::optional<std::map<std::string, std::string>> decodeProps(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json j = zep::ParseJSONOrDiscardedAs<json>(*text);
  if (!j.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return std::nullopt;
    out[k] = v.get<std::string>();
  }
  return out;
}

ListedPage queryRecords(sqo::DB& db, const std::string& table, bool tally, const std::vector<std::string>& targets,
                        const std::vector<std::string>& actions, std::int64_t limit, std::int64_t offset) {
  std::string where;
  std::vector<sqo::Value> args;
  if (!targets.empty()) {
    where = "id IN (SELECT oplog_id FROM `" + table + "_idx` WHERE idx IN (" + placeholders(targets.size()) +
            "))";
    for (const auto& t : targets) args.emplace_back(t);
  }
  if (!actions.empty()) {
    if (!where.empty()) where += " AND ";
    where += "action IN (" + placeholders(actions.size()) + ")";
    for (const auto& a : actions) args.emplace_back(a);
  }
  if (!where.empty()) where = " WHERE " + where;

  ListedPage page;
  if (targets.empty() && tally) {
    // Per action, the tally holds what COUNT(*) would find.
    std::string tallyWhere = actions.empty() ? "" : " WHERE action IN (" + placeholders(actions.size()) + ")";
    sqo::Scan(sqo::QueryArgs(db, "SELECT IFNULL(SUM(n),0) FROM `" + table + "_tally`" + tallyWhere, args),
              page.total);
  } else {
    sqo::Scan(sqo::QueryArgs(db, "SELECT COUNT(*) FROM `" + table + "`" + where, args), page.total);
  }
  if (page.total == 0) return page;

  // Servers differ on a negative LIMIT or OFFSET (some read it as a huge unsigned value); refuse it here.
  act::Assert(limit >= 0 && offset >= 0, "oplog: negative limit or offset");
  args.emplace_back(limit);
  args.emplace_back(offset);
  // Read backwards along (timestamp, id), or (action, timestamp, id) for one action: no sort, and the LIMIT ends
  // the read. The id only fixes the order of equal time stamps, which was never promised.
  auto rows = sqo::QueryArgs(
      db, "SELECT * FROM `" + table + "`" + where + " ORDER BY timestamp DESC, id DESC LIMIT ? OFFSET ?", args);
  for (const auto& rec : sqo::FetchRows(std::move(rows))) {
    auto props = decodeProps(rec.Has("props") ? rec.Fields().find("props")->second : std::nullopt);
    if (!props) continue;
    Listed item;
    for (const char* col : {"oper_id", "oper_name", "action", "cli_addr", "timestamp"})
      item.columns[col] = rec.Str(col);
    item.props = std::move(*props);
    page.list.push_back(std::move(item));
  }
  std::stable_sort(page.list.begin(), page.list.end(), [](const Listed& a, const Listed& b) {
    return sqo::ParseInt(a.columns.at("timestamp")) > sqo::ParseInt(b.columns.at("timestamp"));
  });
  return page;
}

// The reference is kept valid by the shared_ptr inside t, so the caller must hold on to its Target
// for as long as it uses the database.
sqo::DB& requireDb(const Target& t) {
  act::Assert(t.db != nullptr && !t.table.empty(), "oplog: not initialised");
  return *t.db;
}

// Keeps empty pieces: "a,,b" gives "a", "", "b", and an empty text gives one empty piece. Callers
// therefore test for empty input first, or they would filter on the empty text.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The hourly retention run, one task for the process; InitOpLogger (re)arms it and asks for a run now.
class Retention {
 public:
  // May be called again: the new handle and keepDays replace the old ones and the existing thread
  // is woken, so there is never a second one. A thread started here blocks on mu_ until this call
  // returns and so sees all the fields set.
  void Start(std::shared_ptr<sqo::DB> db, int keepDays) {
    std::lock_guard lock(mu_);
    db_ = std::move(db);
    keep_ = keepDays;
    due_ = true;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    cv_.notify_all();
  }
  // Only asks the loop to stop; the join happens when thread_ is destroyed. A purge already under
  // way is finished first.
  ~Retention() {
    thread_.request_stop();
    cv_.notify_all();
  }

 private:
  void loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, stop, [this] { return due_; });
      if (stop.stop_requested()) return;
      due_ = false;
      auto db = db_;
      int keep = keep_;
      lock.unlock();
      PurgeReport rep;
      PurgeOpLog(*db, keep, &rep, stop);
      if (rep.removed > 0 || rep.swept > 0) {
        lum::Log("oplog: retention run", "removed", rep.removed, "batches", rep.batches, "longest_batch_ms",
                 rep.longestBatch.count() / 1000, "swept", rep.swept, "longest_sweep_ms",
                 rep.longestSweep.count() / 1000);
      }
      lock.lock();
      // The next run is an hour after this one ended.
      cv_.wait_for(lock, stop, kRetentionEvery, [this] { return due_; });
      if (stop.stop_requested()) return;
      due_ = true;
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<sqo::DB> db_;
  int keep_ = 0;
  bool due_ = false;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

// Built on first use and destroyed at exit, which stops and joins the thread.
Retention& retention() {
  static Retention r;
  return r;
}

// ---- endpoints

zep::Result listAction(zep::Args& a, zep::ResponseWriter&, zep::Request& r) {
  Localiser l10n = L10N(r);
  Target t = target();
  sqo::DB& db = requireDb(t);

  std::vector<std::string> actions, targets;
  // Action keys are taken as they stand; targets are trimmed as a whole only.
  if (std::string action = a.Get<std::string>("action"); !action.empty()) actions = split(action, ',');
  const std::string rawTarget = a.Get<std::string>("target");
  if (auto target = base::TrimSpace(rawTarget); !target.empty()) targets = split(target, ',');
  std::int64_t limit = a.Get<std::int64_t>("limit");
  std::int64_t page = a.Get<std::int64_t>("page");
  std::int64_t offset = 0;
  act::Assert(!__builtin_mul_overflow(limit, page - 1, &offset), "oplog: page out of range");

  ListedPage found = queryRecords(db, t.table, t.tally, targets, actions, limit, offset);
  zep::Json list = zep::Json::array();
  for (const auto& rec : found.list) {
    auto prop = [&rec](const char* key) {
      auto it = rec.props.find(key);
      return it == rec.props.end() ? std::string() : it->second;
    };
    std::string result = prop("result");
    if (!result.empty()) result = l10n(result);
    if (std::string reason = prop("reason"); !reason.empty()) result += "：" + reason;
    list.push_back({{"cli_addr", rec.columns.at("cli_addr")},
                    {"oper_id", rec.columns.at("oper_id")},
                    {"oper_name", rec.columns.at("oper_name")},
                    {"timestamp", rec.columns.at("timestamp")},
                    {"action", prop("memo")},
                    {"result", result}});
  }
  return zep::Reply::New(200).WithData({{"total", found.total}, {"list", std::move(list)}});
}

zep::Result actionsAction(zep::Args&, zep::ResponseWriter&, zep::Request& r) {
  Localiser l10n = L10N(r);
  Target t = target();
  sqo::DB& db = requireDb(t);
  std::map<std::string, std::string> labels;
  for (const char* key : kKnownActions) labels[key] = l10n(key);

  zep::Json list = zep::Json::array();
  auto rows = sqo::Query(db, "SELECT DISTINCT action FROM `" + t.table + "` ORDER BY action");
  // Lists just the keys that occur in the table and also have a non-empty label, so an action
  // stored under an unlisted key does not appear as a filter.
  while (rows.Next()) {
    std::string action = rows[0].value_or("");
    auto it = labels.find(action);
    if (it == labels.end() || it->second.empty()) continue;
    zep::Json item = zep::Json::object();
    item["label"] = it->second;
    item["key"] = action;
    list.push_back(std::move(item));
  }
  return zep::Reply::New(200).WithData(std::move(list));
}

}  // namespace

// ---- writing

std::optional<act::Error> OpLog::Submit(sqo::DB& db, const std::vector<std::string>& indexKeys) const {
  Target t = target();
  if (t.table.empty()) return std::nullopt;
  return act::Catch([&] {
    sqo::Tx tx = sqo::Begin(db);
    sqo::Stmt insert = sqo::Prepare(tx, "INSERT INTO `" + t.table +
                                            "` (oper_id, oper_name, action, cli_addr, props, timestamp) "
                                            "VALUES (?,?,?,?,?,?)");
    sqo::Stmt index = sqo::Prepare(tx, "INSERT INTO `" + t.table + "_idx` (oplog_id, idx) VALUES (?,?)");
    // Read once, so all entries of this call that bring no usable time share the same timestamp.
    const std::int64_t now = nowMillis();
    for (const auto& item : Items) {
      act::Assert(item.is_object(), "oplog: entry is not an object");
      // Submit is const and the entry is about to lose two keys, so it works on a copy.
      json entry = item;
      // A missing action is bound as NULL, which the table refuses: the whole call fails.
      sqo::Value action;
      if (auto it = entry.find("action"); it != entry.end()) {
        if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
        action = textValue(*it);
      }
      std::int64_t ts = 0;
      if (auto it = entry.find("timestamp"); it != entry.end()) ts = toInt64(*it);
      // What remains is stored as props. The index lookup below also sees only the remainder, so
      // an index key of "action" or "timestamp" counts as absent and gets a NULL row.
      entry.erase("action");
      entry.erase("timestamp");

      // A timestamp that is absent, unreadable, zero or negative is replaced by now; a text such
      // as "1700000000000" is used as the number it spells.
      const sqo::Value args[] = {OperID, OperName, action, CliAddr, entry.dump(), ts >= 1 ? ts : now};
      std::int64_t id = sqo::LastInsertId(insert.ExecArgs(args));
      for (const auto& key : indexKeys) {
        auto it = entry.find(key);
        if (it == entry.end()) {
          index.Exec(id, nullptr);
        } else if (!(it->is_string() && it->get_ref<const std::string&>().empty())) {
          index.Exec(id, textValue(*it));
        }
      }
    }
    tx.Done();
  });
}

// ---- set-up and retention

bool EnsureOpLogTables(sqo::DB& db, const std::string& table) {
  checkIdentifier(table);
  sqo::Exec(db, createMainSql(table));
  sqo::Exec(db, createIndexSql(table));
  // Tables made by an older version gain what the listing and the retention read by.
  sqo::EnsureIndex(db, table, "idx_timestamp", "`timestamp`");
  sqo::EnsureIndex(db, table, "idx_action_timestamp", "`action`,`timestamp`");
  sqo::EnsureIndex(db, table, "idx_created", "`created`");
  sqo::EnsureIndex(db, table + "_idx", "idx_oplog_id", "`oplog_id`");
  return sqo::EnsureTally(db, table, "action", kActionType);
}

std::optional<act::Error> InitOpLogger(std::shared_ptr<sqo::DB> db, const std::string& table, int keepDays) {
  auto err = act::Catch([&] {
    checkIdentifier(table);
    act::Assert(db != nullptr, "oplog: no database");
    {
      std::lock_guard lock(gTargetMu);
      gTarget = Target{db, table, false};
    }
    const bool tally = EnsureOpLogTables(*db, table);
    std::lock_guard lock(gTargetMu);
    gTarget.tally = tally;
  });
  if (err) return err;
  retention().Start(std::move(db), keepDays);
  return std::nullopt;
}

namespace internal {

std::int64_t NextBatch(std::int64_t size, std::chrono::microseconds took, std::int64_t least, std::int64_t most) {
  if (took > kBatchTarget) size /= 2;
  else if (took < kBatchTarget / 4) size *= 2;
  return std::clamp(size, least, most);
}

}  // namespace internal

std::optional<act::Error> PurgeOpLog(sqo::DB& db, int keepDays, PurgeReport* report, std::stop_token stop) {
  Target t = target();
  if (t.table.empty()) return std::nullopt;
  return PurgeOpLog(db, t.table, keepDays, report, std::move(stop));
}

std::optional<act::Error> PurgeOpLog(sqo::DB& db, const std::string& table, int keepDays, PurgeReport* report,
                                     std::stop_token stop) {
  PurgeReport local;
  PurgeReport& rep = report ? *report : local;
  rep = PurgeReport{};
  return act::Catch([&] {
    checkIdentifier(table);
    const std::string main = "`" + table + "`", idx = "`" + table + "_idx`";
    using Clock = std::chrono::steady_clock;
    auto took = [](Clock::time_point since) {
      return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since);
    };
    // False once a stop is asked for, at once or during the rest.
    auto rest = [&stop](std::chrono::microseconds busy) {
      return base::SleepUnlessStopped(stop, busy * internal::kRestPerBusy);
    };
    // Old records go oldest first in batches found by their insert time's index: the ids are read first,
    // without locks; then the records go in one transaction, by primary key and only if still old, and their
    // index rows, likewise read first, in another. Neither holds anything a writer of new records needs: the
    // tally counts deletes in rows of their own, and no gap lock reaches the end of either table. Each batch
    // reads on from where the one before ended (insert time, then id): the entries of records just deleted
    // stay in the index until the server purges them, and a read from the oldest end would walk them all
    // again, longer with every batch.
    std::int64_t batch = kPurgeBatch / 4;
    std::string lastCreated;
    std::int64_t lastId = 0;
    const std::string cols = "SELECT id, DATE_FORMAT(created,'%Y-%m-%d %H:%i:%s.%f') AS c FROM " + main +
                             " WHERE created<NOW()-INTERVAL ? DAY";
    const std::string tail = " ORDER BY created, id LIMIT ?";
    while (!stop.stop_requested()) {
      std::vector<sqo::Value> ids;
      auto rows = lastCreated.empty()
                      ? sqo::Query(db, cols + tail, keepDays, batch)
                      : sqo::Query(db, cols + " AND created>=? AND (created>? OR id>?)" + tail, keepDays,
                                   lastCreated, lastCreated, lastId, batch);
      sqo::FetchRow(std::move(rows), [&](const sqo::Record& r) {
        lastId = r.Int("id");
        lastCreated = r.Str("c");
        ids.emplace_back(lastId);
        return true;
      });
      if (ids.empty()) break;
      auto began = Clock::now();
      std::vector<sqo::Value> args = ids;
      args.emplace_back(keepDays);
      const std::string drop = "DELETE FROM " + main + " WHERE id IN (" + placeholders(ids.size()) +
                               ") AND created<NOW()-INTERVAL ? DAY";
      rep.removed += sqo::RowsAffected(sqo::ExecArgs(db, drop, args));
      auto spent = took(began);
      // Index rows of records that are gone (one still there, changed meanwhile, keeps its rows).
      std::vector<sqo::Value> rowIds;
      sqo::FetchRow(sqo::QueryArgs(db,
                                   "SELECT i.id FROM " + idx + " i LEFT JOIN " + main +
                                       " o ON o.id=i.oplog_id WHERE i.oplog_id IN (" +
                                       placeholders(ids.size()) + ") AND o.id IS NULL",
                                   ids),
                    [&](const sqo::Record& r) {
                      rowIds.emplace_back(r.Int("id"));
                      return true;
                    });
      for (std::size_t from = 0; from < rowIds.size(); from += kPurgeBatch) {
        const std::size_t n = std::min<std::size_t>(kPurgeBatch, rowIds.size() - from);
        const std::vector<sqo::Value> part(rowIds.begin() + static_cast<std::ptrdiff_t>(from),
                                           rowIds.begin() + static_cast<std::ptrdiff_t>(from + n));
        began = Clock::now();
        sqo::ExecArgs(db, "DELETE FROM " + idx + " WHERE id IN (" + placeholders(n) + ")", part);
        spent = std::max(spent, took(began));
      }
      ++rep.batches;
      rep.longestBatch = std::max(rep.longestBatch, spent);
      if (static_cast<std::int64_t>(ids.size()) < batch || !rest(spent)) break;
      batch = internal::NextBatch(batch, spent, kPurgeBatchMin, kPurgeBatch);
    }
    if (stop.stop_requested()) return;
    // Index rows whose record is gone some other way, swept along the primary key a slice at a time. READ
    // COMMITTED: the last slice reaches the end of the index table, and a gap lock there would hold up every
    // record written meanwhile; the records are read without locks too.
    std::int64_t top = 0;
    sqo::Scan(sqo::Query(db, "SELECT IFNULL(MAX(id),0) FROM " + idx), top);
    std::int64_t slice = kSweepBatch / 4;
    for (std::int64_t from = 0; from <= top;) {
      const auto began = Clock::now();
      {
        sqo::Tx tx = sqo::Begin(db, sqo::Isolation::ReadCommitted);
        rep.swept +=
            sqo::RowsAffected(sqo::Exec(tx,
                                        "DELETE i FROM " + idx + " i LEFT JOIN " + main +
                                            " o ON o.id=i.oplog_id WHERE i.id>=? AND i.id<? AND o.id IS NULL",
                                        from, from + slice));
        tx.Done();
      }
      const auto spent = took(began);
      rep.longestSweep = std::max(rep.longestSweep, spent);
      from += slice;
      if (from > top || !rest(spent)) break;
      slice = internal::NextBatch(slice, spent, kSweepBatchMin, kSweepBatch);
    }
  });
}

// ---- reading

OpLogPage QryOpLogX(sqo::DB& db, const std::vector<std::string>& targets,
                    const std::vector<std::string>& actions, std::int64_t limit, std::int64_t offset) {
  Target t = target();
  act::Assert(!t.table.empty(), "oplog: not initialised");
  ListedPage found = queryRecords(db, t.table, t.tally, targets, actions, limit, offset);
  OpLogPage out;
  out.Total = found.total;
  for (auto& rec : found.list) {
    std::string args;
    for (const auto& [k, v] : rec.props) {
      // An init-capture: clang before 16 cannot capture a structured binding (the fuzz build uses clang).
      if (std::find_if(std::begin(kReservedProps), std::end(kReservedProps),
                       [&key = k](const char* r) { return key == r; }) != std::end(kReservedProps)) {
        continue;
      }
      if (!args.empty()) args += ";";
      args += k + ":" + v;
    }
    rec.columns["args"] = std::move(args);
    out.List.push_back(std::move(rec.columns));
  }
  return out;
}

void RegisterOpLogAPIs(zep::Mux& mux, zep::Action checkToken) {
  if (!checkToken) {
    checkToken = [](zep::Args&, zep::ResponseWriter&, zep::Request&) -> zep::Result { return zep::Next{}; };
  }
  auto limit = vela::LimitParam();
  auto token = vela::TokenParam().IsRequired();

  auto list = zep::API::New("/api/ui/oplog");
  list->Handle(zep::Handler("GET")
                   .WithHelp("获取操作日志记录")
                   .WithParams(token, zep::NewParam<std::string>("action").WithHelp("操作标识(csv格式)"),
                               zep::NewParam<std::string>("target").WithHelp("操作目标(csv格式)"),
                               vela::PageParam(), limit)
                   .WithActions({checkToken, listAction}));
  zep::Register(list, &mux);

  auto actions = zep::API::New("/api/ui/oplog/action");
  actions->Handle(zep::Handler("GET")
                      .WithHelp("获取操作日志的操作标识列表")
                      .WithParams(token)
                      .WithActions({checkToken, actionsAction}));
  zep::Register(actions, &mux);
}

}  // namespace vela
