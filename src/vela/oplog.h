// The operation log: who did what in the console. Writers fill an OpLog during a request and submit it at the
// end; selected property values also go to an index table so that the log can be filtered by target. Old
// records are deleted by an hourly retention task, and two console endpoints read the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "act/act.h"
#include "zep/api.h"

namespace sqo {
class DB;
}
namespace zep {
class Mux;
}

namespace vela {

// One record being written: an entry per operation, in the order they happened. Entry keys "action" (the
// action key, required) and "timestamp" (Unix milliseconds, optional) are columns; every other key is a
// property stored in `props`.
struct OpLog {
  std::string OperName;
  std::string CliAddr;
  std::vector<nlohmann::json> Items;
  std::uint64_t OperID = 0;

  // Writes every entry with an action in one transaction; for each entry and each index key, the entry's
  // value for the key goes to the index table (NULL when the entry lacks it, nothing when it is empty text).
  // Entries with an empty action are skipped. Does nothing before InitOpLogger. A failure is logged, rolled
  // back and returned; it must not fail the writer's request.
  std::optional<act::Error> Submit(sqo::DB& db, const std::vector<std::string>& indexKeys = {}) const;
};

// Remembers the table (its index table is table + "_idx"), creates both tables and starts the retention task,
// which deletes records older than keepDays (by insert time) now and one hour after each run.
std::optional<act::Error> InitOpLogger(std::shared_ptr<sqo::DB> db, const std::string& table, int keepDays);

// What one retention run did: the records it removed in how many batches (a transaction for the records and
// one for their index rows each), the longest of those transactions and the longest orphan-sweep transaction
// (each holds its row locks for that long at most).
struct PurgeReport {
  std::int64_t removed = 0;
  std::int64_t batches = 0;
  std::chrono::microseconds longestBatch{0};
  std::int64_t swept = 0;
  std::chrono::microseconds longestSweep{0};
};

// Creates the table and its index and tally tables, or brings older ones up to date (no retention task);
// returns whether the per-action tally is kept. Throws on a failure.
bool EnsureOpLogTables(sqo::DB& db, const std::string& table);

// One retention run; a failure is rolled back, logged and returned. report, when given, is filled as far as
// the run went.
// After each of its transactions the run rests for internal::kRestPerBusy times as long as it took; a stop
// requested ends it between transactions (what went so far stays gone; not an error).
std::optional<act::Error> PurgeOpLog(sqo::DB& db, int keepDays, PurgeReport* report = nullptr,
                                     std::stop_token stop = {});
namespace internal {
// The longest a retention transaction should hold its locks.
inline constexpr std::chrono::microseconds kBatchTarget{40000};
// The rest after each retention transaction, as a multiple of the time it took. Deletes back to back write
// redo faster than the server flushes pages on a small redo log and a slow disk; once the log is full the
// server makes every writer (and readers wanting a free page) wait while it flushes.
inline constexpr int kRestPerBusy = 2;
// The size of the next retention batch after one of size that took took: halved when it took longer than
// kBatchTarget, doubled when it took under a quarter of it, kept otherwise; never outside [least, most].
std::int64_t NextBatch(std::int64_t size, std::chrono::microseconds took, std::int64_t least, std::int64_t most);
}  // namespace internal

// The same on a named table (and its index table, table + "_idx"), whether or not InitOpLogger chose it.
std::optional<act::Error> PurgeOpLog(sqo::DB& db, const std::string& table, int keepDays,
                                     PurgeReport* report = nullptr, std::stop_token stop = {});

struct OpLogPage {
  std::int64_t Total = 0;
  // "oper_id", "oper_name", "action", "cli_addr", "timestamp" and "args" ("key:value" pairs joined by ";"),
  // newest first.
  std::vector<std::map<std::string, std::string>> List;
};

// Records matching any of the targets (when given) and any of the actions (when given): the total count and
// one page. Records whose props are not an object of texts are counted but left out of the page.
OpLogPage QryOpLogX(sqo::DB& db, const std::vector<std::string>& targets,
                    const std::vector<std::string>& actions, std::int64_t limit, std::int64_t offset);

// "/api/ui/oplog" (paged listing) and "/api/ui/oplog/action" (known action keys with their labels), reading
// through the handle given to InitOpLogger. checkToken, the console's access-token check, is first in the
// chain of each (none: every request goes through).
void RegisterOpLogAPIs(zep::Mux& mux, zep::Action checkToken);

}  // namespace vela
