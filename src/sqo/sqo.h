// Database helpers over a pooled MariaDB/MySQL connection: statements that log and raise, records of column
// texts, transactions as guards, and row insert helpers. Every value travels as a bound parameter.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "act/act.h"
#include "sqo/dsn.h"
#include "sqo/value.h"

namespace sqo {

namespace internal {
class Pool;
class Conn;
}  // namespace internal

// An error reported by the server or the client library: "Error 1062 (23000): Duplicate entry ...".
class DbError : public act::Error {
 public:
  DbError(unsigned code, std::string sqlstate, const std::string& text);
  unsigned Code() const { return code_; }
  const std::string& SqlState() const { return sqlstate_; }

 private:
  unsigned code_;
  std::string sqlstate_;
};

// What a statement changed.
struct Result {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

// A result set, read completely when the statement ran, so it holds no connection. Start with Next().
class Rows {
 public:
  Rows() = default;
  // Cells are row-major: row r, column c is cells[r * columns.size() + c].
  Rows(std::vector<std::string> columns, std::vector<std::optional<std::string>> cells);

  const std::vector<std::string>& Columns() const { return columns_; }
  std::size_t RowCount() const { return columns_.empty() ? 0 : cells_.size() / columns_.size(); }
  // Moves to the next row; false when there is none.
  bool Next();
  // Column i of the current row.
  const std::optional<std::string>& operator[](std::size_t i) const;
  Record Current() const;

 private:
  std::vector<std::string> columns_;
  std::vector<std::optional<std::string>> cells_;
  std::size_t next_ = 0;  // index of the row after the current one
};

class Stmt;
class Tx;

// A transaction's isolation level.
enum class Isolation { Default, ReadCommitted };

// Runs statements: the pooled DB or an open Tx. These members raise without logging; the free functions
// Query, Exec and Prepare below add the failure log.
class Operator {
 public:
  // May raise, because the transaction guard commits in its destructor.
  virtual ~Operator() noexcept(false) = default;
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  virtual Result ExecArgs(std::string_view sql, std::span<const Value> args) = 0;
  virtual Rows QueryArgs(std::string_view sql, std::span<const Value> args) = 0;
  virtual Stmt Prepare(std::string_view sql) = 0;

  template <typename... A>
  Result Exec(std::string_view sql, const A&... args) {
    const std::array<Value, sizeof...(A)> v{Value(args)...};
    return ExecArgs(sql, v);
  }
  template <typename... A>
  Rows Query(std::string_view sql, const A&... args) {
    const std::array<Value, sizeof...(A)> v{Value(args)...};
    return QueryArgs(sql, v);
  }

 private:
  friend class DB;
  friend class Tx;
  Operator() = default;
};

// A statement prepared once and run many times; safe for concurrent use when it came from a DB (each pooled
// connection prepares it on first use and keeps it).
class Stmt {
 public:
  Result ExecArgs(std::span<const Value> args) const;
  Rows QueryArgs(std::span<const Value> args) const;
  template <typename... A>
  Result Exec(const A&... args) const {
    const std::array<Value, sizeof...(A)> v{Value(args)...};
    return ExecArgs(v);
  }
  template <typename... A>
  Rows Query(const A&... args) const {
    const std::array<Value, sizeof...(A)> v{Value(args)...};
    return QueryArgs(v);
  }
  const std::string& Sql() const { return sql_; }

 private:
  friend class DB;
  friend class Tx;
  Stmt(std::shared_ptr<internal::Pool> pool, Operator* tx, std::string sql)
      : pool_(std::move(pool)), tx_(tx), sql_(std::move(sql)) {}
  std::shared_ptr<internal::Pool> pool_;  // set for a DB statement
  Operator* tx_ = nullptr;                // set for a transaction's statement
  std::string sql_;
};

// The pooled database handle, shared by all tasks. Made by DSN::Connect.
class DB final : public Operator {
 public:
  struct Stats {
    int open = 0;  // connections open, in use or idle
    int in_use = 0;
    int idle = 0;
    std::int64_t opened = 0;      // connections made since the start
    std::int64_t wait_count = 0;  // times a caller waited for a free connection (max_open reached)
    std::int64_t max_idle_closed = 0;
    std::int64_t max_lifetime_closed = 0;
    std::int64_t max_idle_time_closed = 0;
    std::int64_t busy_refused = 0;  // callers refused because max_busy were already using or waiting
    std::int64_t fail_fast_refused =
        0;  // statements refused at once because the server had stopped answering
  };

  ~DB() override;

  // Pool limits, applied at once; see ConnCtrl for what zero and negative values mean.
  void SetConnMaxLifetime(Duration d);
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxIdleTime(Duration d);
  // At most n callers may hold or wait for a connection at once; more wait a quarter of a second for room and
  // are then refused with a DbError, so that a stalled server cannot hold every thread of the process.
  // 0: no limit.
  void SetMaxBusy(int n);
  // After a connect or read time-out or a refused connection, new statements fail at once for this long
  // with the error that began it; then one statement at a time tries the server again, the others still
  // failing at once, until one gets an answer. Zero or negative: every statement tries the server.
  void SetFailFast(Duration spell);
  // True from a failure that began a spell until the server answers again: callers that can do without
  // the database (texts with defaults, say) should not wait for it.
  bool KnownDown() const;
  Stats GetStats() const;
  // Contacts the server; raises when it cannot.
  void Ping();

  Result ExecArgs(std::string_view sql, std::span<const Value> args) override;
  Rows QueryArgs(std::string_view sql, std::span<const Value> args) override;
  Stmt Prepare(std::string_view sql) override;

 private:
  friend struct DSN;
  friend class Tx;
  friend class Stmt;
  friend Tx Begin(DB& db, Isolation isolation);
  explicit DB(std::shared_ptr<internal::Pool> pool);
  std::shared_ptr<internal::Pool> pool_;
};

// A transaction and its completion guard. Keep it a local variable: when the scope ends normally it commits
// (raising a commit error) and then runs the work given to After; when the scope is left by an exception it
// rolls back, ignores the roll-back's own error and lets the exception go on.
class Tx final : public Operator {
 public:
  ~Tx() noexcept(false) override;
  Tx(Tx&&) = delete;

  // Work that must only happen once the data is durable; runs after a successful commit.
  void After(std::function<void()> fn) { after_ = std::move(fn); }
  // Completes now: commit, then `after` (or the work given to After). Later calls do nothing.
  void Done(std::function<void()> after = {});
  void Rollback();
  bool Finished() const { return conn_ == nullptr; }

  Result ExecArgs(std::string_view sql, std::span<const Value> args) override;
  Rows QueryArgs(std::string_view sql, std::span<const Value> args) override;
  Stmt Prepare(std::string_view sql) override;

 private:
  friend Tx Begin(DB& db, Isolation isolation);
  Tx(std::shared_ptr<internal::Pool> pool, std::unique_ptr<internal::Conn> conn);
  internal::Conn& conn();
  void finish(bool commit);

  std::shared_ptr<internal::Pool> pool_;
  std::unique_ptr<internal::Conn> conn_;
  std::function<void()> after_;
  int uncaught_;
};

// Starts a transaction on a pooled connection (the server's default isolation, or READ COMMITTED for that one
// transaction: no gap locks, and rows of other tables read without locks); raises when it cannot.
Tx Begin(DB& db, Isolation isolation = Isolation::Default);

// The server's code when a transaction lost to a concurrent one: an InnoDB deadlock, or on a Galera cluster a
// write set that failed certification against a commit on another node (reported at any statement or at COMMIT).
// The losing transaction has been rolled back as a whole.
inline constexpr unsigned kErrDeadlock = 1213;
// The server's code when an insert met a row with the same unique key.
inline constexpr unsigned kErrDuplicateKey = 1062;

// Runs `work` and, when the server refused it with kErrDeadlock, runs it once more; a second refusal (or any
// other error) reaches the caller unchanged. Only for work whose second run has the effect one run would have:
// each run begins its own transaction (or is one autocommitted statement) and decides from what it reads then,
// and nothing outside the database was done before the refusal.
template <typename F>
decltype(auto) RetryOnDeadlock(F&& work) {
  try {
    return work();
  } catch (const DbError& e) {
    if (e.Code() != kErrDeadlock) throw;
  }
  return work();
}

namespace internal {
// A short, randomised pause that grows with each run, so that instances refused by each other drift apart.
void PauseBeforeSeedRun(int run);
}  // namespace internal

// How often SeedOnce runs a seed that keeps being refused by kErrDeadlock.
inline constexpr int kSeedRuns = 6;

// For seeding done at start-up, which several instances sharing one database may run at the same moment: a
// refusal by kErrDeadlock is run again after a pause, up to kSeedRuns times (on a multi-primary cluster two
// instances seeding the same rows in the same order can refuse each other at several rows in turn, and a node may
// not yet have applied the winner's row when the loser runs again), and kErrDuplicateKey means another instance
// seeded first. Only for seeds that are idempotent (INSERT IGNORE, or a check of what is there inside the run).
template <typename F>
void SeedOnce(F&& seed) {
  for (int run = 1;; ++run) {
    try {
      seed();
      return;
    } catch (const DbError& e) {
      if (e.Code() == kErrDuplicateKey) return;
      if (e.Code() != kErrDeadlock || run >= kSeedRuns) throw;
    }
    internal::PauseBeforeSeedRun(run);
  }
}

// Statement helpers: on failure they write "[sqo] ERR: %s", "[sqo] SQL: %s" and "[sqo]   ARG%d (%T): %v"
// through act::Log, then raise the error unchanged.
Rows QueryArgs(Operator& op, std::string_view sql, std::span<const Value> args);
Result ExecArgs(Operator& op, std::string_view sql, std::span<const Value> args);
Stmt Prepare(Operator& op, std::string_view sql);

template <typename... A>
Rows Query(Operator& op, std::string_view sql, const A&... args) {
  const std::array<Value, sizeof...(A)> v{Value(args)...};
  return QueryArgs(op, sql, v);
}
template <typename... A>
Result Exec(Operator& op, std::string_view sql, const A&... args) {
  const std::array<Value, sizeof...(A)> v{Value(args)...};
  return ExecArgs(op, sql, v);
}

std::int64_t LastInsertId(const Result& r);
std::int64_t RowsAffected(const Result& r);

// Scan destinations: the column text converted to the destination's type. NULL is accepted only by
// std::optional destinations; text that does not convert raises.
namespace internal {
[[noreturn]] void scanRange(const std::string& text);
void scanCheck(const Rows& rows, std::size_t dests);
void scanInto(const std::optional<std::string>& cell, std::string& dest);
void scanInto(const std::optional<std::string>& cell, std::optional<std::string>& dest);
void scanInto(const std::optional<std::string>& cell, std::int64_t& dest);
void scanInto(const std::optional<std::string>& cell, std::uint64_t& dest);
void scanInto(const std::optional<std::string>& cell, double& dest);
void scanInto(const std::optional<std::string>& cell, bool& dest);
void scanInto(const std::optional<std::string>& cell, Time& dest);
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t> &&
         !std::is_same_v<T, std::uint64_t>) void scanInto(const std::optional<std::string>& cell, T& dest) {
  if constexpr (std::is_signed_v<T>) {
    std::int64_t v;
    scanInto(cell, v);
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) scanRange(*cell);
    dest = static_cast<T>(v);
  } else {
    std::uint64_t v;
    scanInto(cell, v);
    if (v > std::numeric_limits<T>::max()) scanRange(*cell);
    dest = static_cast<T>(v);
  }
}
template <typename T>
void scanInto(const std::optional<std::string>& cell, std::optional<T>& dest) {
  if (!cell) {
    dest.reset();
    return;
  }
  T v{};
  scanInto(cell, v);
  dest = std::move(v);
}
}  // namespace internal

// Reads the first row of a single-row query into the destinations; false when there is no row. With no
// destination it only tests whether a row exists (the query must then select exactly one column).
template <typename... D>
bool Scan(Rows rows, D&... dest) {
  if (!rows.Next()) return false;
  internal::scanCheck(rows, sizeof...(D));
  [[maybe_unused]] std::size_t i = 0;
  (internal::scanInto(rows[i++], dest), ...);
  return true;
}

// All remaining rows, in the server's order.
std::vector<Record> FetchRows(Rows rows);
// Calls fn for each remaining row until it returns false.
void FetchRow(Rows rows, const std::function<bool(const Record&)>& fn);

// Inserts one row and returns its auto-increment id. On a DB it runs in its own transaction; on a Tx it
// leaves the commit to the transaction's owner.
std::int64_t InsertRow(Operator& op, std::string_view table, const Fields& record);
// Insert (or REPLACE) every record, one statement each, all in one transaction; returns the summed
// affected-row counts. An empty list returns 0 without touching the database.
std::int64_t InsertRows(Operator& op, std::string_view table, const std::vector<Fields>& records);
std::int64_t ReplaceRows(Operator& op, std::string_view table, const std::vector<Fields>& records);

}  // namespace sqo
