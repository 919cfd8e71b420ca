/*
 * Runs SQL on pooled connections, alone or inside transactions, and turns field maps into inserts
 * and result cells into C++ values. A DB call hands a lambda to the pool, which supplies the
 * connection; Begin instead takes a connection out of the pool, and the Tx owns it until commit or
 * rollback releases it. A Stmt holds its SQL text and either the pool or a transaction, and
 * forwards to whichever it has. Rows keeps its cells in memory behind a cursor, so Next must
 * return true before a cell is read.
 */
#include "sqo/sqo.h"

#include <chrono>
#include <charconv>
#include <cstdio>
#include <random>
#include <thread>

#include "sqo/internal/conn.h"
#include "sqo/internal/pool.h"

namespace sqo {

// Waits a random time from 5*run to 10*run milliseconds, for example 10 to 20 for run 2 and none
// for run 0, so that callers who start together drift apart. The generator is per thread and needs
// no lock; run must not be negative.
void internal::PauseBeforeSeedRun(int run) {
  thread_local std::minstd_rand draw{std::random_device{}()};
  const int base = 5 * run;
  std::this_thread::sleep_for(std::chrono::milliseconds(base + static_cast<int>(draw() % (base + 1))));
}

namespace {

// Gives, for example, "Error 1062 (23000): " followed by the text. Only the head goes through the
// fixed buffer, so a long server message is not cut here.
std::string errorText(unsigned code, const std::string& sqlstate, const std::string& text) {
  char head[64];
  std::snprintf(head, sizeof head, "Error %u (%s): ", code, sqlstate.c_str());
  return head + text;
}

void logFailure(const std::exception& e, std::string_view sql, std::span<const Value> args) {
  act::Log("[sqo] ERR: " + act::Clip(e.what()));
  act::Log("[sqo] SQL: " + std::string(sql));
  for (std::size_t i = 0; i < args.size(); ++i) {
    act::Log("[sqo]   ARG" + std::to_string(i) + " (" + args[i].TypeName() + "): " + act::Clip(args[i].Text()));
  }
}

// Identifiers come from the program's constants; quoting still doubles a backquote so none can end early.
std::string quoteName(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  out += '`';
  return out;
}

// "VERB INTO `t` (`a`,`b`) VALUES (?,?)" and the values in the same column order.
std::string insertSql(std::string_view verb, std::string_view table, const Fields& record,
                      std::vector<Value>& values) {
  if (record.empty()) throw act::Error("sqo: cannot insert a row without columns into " + std::string(table));
  std::string cols, marks;
  // writeRows passes the same vector for each row; without the clear, the previous row's values
  // would stay in front and outnumber the placeholders.
  values.clear();
  values.reserve(record.size());
  for (const auto& [name, value] : record) {
    if (!cols.empty()) {
      cols += ',';
      marks += ',';
    }
    cols += quoteName(name);
    marks += '?';
    values.push_back(value);
  }
  return std::string(verb) + " INTO " + quoteName(table) + " (" + cols + ") VALUES (" + marks + ")";
}

// Building the SQL also fills values, so the call inside Prepare has to come before ExecArgs.
std::int64_t insertRowIn(Tx& tx, std::string_view table, const Fields& record) {
  std::vector<Value> values;
  Stmt st = tx.Prepare(insertSql("INSERT", table, record, values));
  return LastInsertId(st.ExecArgs(values));
}

// Each record gets its own statement, so records may have different columns. A caller's
// transaction is left open for the caller to end; a plain DB gets one transaction around all the
// rows, so a failing row undoes those before it. The sum is of affected rows, and a REPLACE that
// displaces one row counts 2.
std::int64_t writeRows(std::string_view verb, Operator& op, std::string_view table,
                       const std::vector<Fields>& records) {
  if (records.empty()) return 0;
  auto run = [&](Tx& tx) {
    std::int64_t sum = 0;
    std::vector<Value> values;
    for (const Fields& rec : records) {
      std::string sql = insertSql(verb, table, rec, values);
      sum += tx.ExecArgs(sql, values).rows_affected;
    }
    return sum;
  };
  if (auto* tx = dynamic_cast<Tx*>(&op)) return run(*tx);
  if (auto* db = dynamic_cast<DB*>(&op)) {
    Tx tx = Begin(*db);
    // The sum is computed before tx is destroyed, and the destructor commits. If that commit
    // fails, the caller gets its exception instead of the sum.
    return run(tx);
  }
  throw act::Error("sqo: the connection must be a database handle or a transaction");
}

}  // namespace

// The base class is built before the members, so the message still sees sqlstate before it is
// moved away.
DbError::DbError(unsigned code, std::string sqlstate, const std::string& text)
    : act::Error(errorText(code, sqlstate, text), act::CallTrace::Capture(1)),
      code_(code),
      sqlstate_(std::move(sqlstate)) {}

// ---- Rows

Rows::Rows(std::vector<std::string> columns, std::vector<std::optional<std::string>> cells)
    : columns_(std::move(columns)), cells_(std::move(cells)) {}

// The cursor counts from 1. With two rows it goes to 1 and 2, then to 3 with false and stays
// there, so that reading a cell after the end trips the assertion in operator[].
bool Rows::Next() {
  if (next_ >= RowCount()) {
    next_ = RowCount() + 1;
    return false;
  }
  ++next_;
  return true;
}

const std::optional<std::string>& Rows::operator[](std::size_t i) const {
  act::Assert(next_ >= 1 && next_ <= RowCount() && i < columns_.size(), "sqo: no such row or column");
  // Cells lie row by row in one vector: with three columns, index 1 of the second row is cell
  // (2-1)*3+1 = 4. The reference is good only as long as this Rows object.
  return cells_[(next_ - 1) * columns_.size() + i];
}

Record Rows::Current() const {
  Record r;
  for (std::size_t i = 0; i < columns_.size(); ++i) r.Set(columns_[i], (*this)[i]);
  return r;
}

// ---- DB

DB::DB(std::shared_ptr<internal::Pool> pool) : pool_(std::move(pool)) {}
DB::~DB() = default;

void DB::SetConnMaxLifetime(Duration d) {
  pool_->SetConnMaxLifetime(d);
}
void DB::SetMaxOpenConns(int n) {
  pool_->SetMaxOpenConns(n);
}
void DB::SetMaxIdleConns(int n) {
  pool_->SetMaxIdleConns(n);
}
void DB::SetMaxBusy(int n) { pool_->SetMaxBusy(n); }
void DB::SetFailFast(Duration spell) {
  pool_->SetFailFast(spell);
}
bool DB::KnownDown() const {
  return pool_->KnownDown();
}

void DB::SetConnMaxIdleTime(Duration d) {
  pool_->SetConnMaxIdleTime(d);
}
DB::Stats DB::GetStats() const {
  return pool_->Stats();
}

void DB::Ping() {
  pool_->Run([](internal::Conn& c) { c.Ping(); }, true);
}

Result DB::ExecArgs(std::string_view sql, std::span<const Value> args) {
  return pool_->Run([&](internal::Conn& c) { return c.Exec(sql, args); });
}

Rows DB::QueryArgs(std::string_view sql, std::span<const Value> args) {
  return pool_->Run([&](internal::Conn& c) { return c.Query(sql, args); });
}

// Preparing once on some connection reports bad SQL here instead of at first use. The statement
// keeps only the text and the pool, so later runs may use a different connection.
Stmt DB::Prepare(std::string_view sql) {
  pool_->Run([&](internal::Conn& c) { c.Prepare(sql); }, true);
  return Stmt(pool_, nullptr, std::string(sql));
}

// ---- Stmt

Result Stmt::ExecArgs(std::span<const Value> args) const {
  // A statement from a transaction has no pool and must run on that transaction's connection to be
  // part of it.
  if (tx_) return tx_->ExecArgs(sql_, args);
  return pool_->Run([&](internal::Conn& c) { return c.Exec(sql_, args); });
}

Rows Stmt::QueryArgs(std::span<const Value> args) const {
  if (tx_) return tx_->QueryArgs(sql_, args);
  return pool_->Run([&](internal::Conn& c) { return c.Query(sql_, args); });
}

// ---- Tx

Tx Begin(DB& db, Isolation isolation) {
  auto& pool = db.pool_;
  for (int attempt = 0;; ++attempt) {
    // Acquire stands outside the try, so its own errors reach the caller without a second attempt.
    std::unique_ptr<internal::Conn> c = pool->Acquire(attempt > 0);
    bool levelSet = false;
    try {
      // Without SESSION it holds for the next transaction only, so the pooled connection keeps its default.
      if (isolation == Isolation::ReadCommitted) {
        c->Simple("SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
        levelSet = true;
      }
      c->Simple("START TRANSACTION");
      // A probe's transaction may run long: the server answered, so the others need not wait for its end.
      if (c->probe) pool->Answered(*c);
      return Tx(pool, std::move(c));
    } catch (const DbError& e) {
      // Beginning has no effect worth keeping, so a dead connection is simply replaced once; one whose
      // next transaction would still take the level asked for here is not handed to anyone else.
      if (levelSet) c->Discard();
      // Has to be read before Release takes the connection away. A connection that broke on
      // attempt 0 leads to attempt 1; a second break, or an error on a working connection, is
      // thrown.
      bool again = c->Broken() && attempt == 0;
      pool->Release(std::move(c));
      if (!again) throw;
    } catch (...) {
      if (levelSet) c->Discard();
      pool->Release(std::move(c));
      throw;
    }
  }
}

Tx::Tx(std::shared_ptr<internal::Pool> pool, std::unique_ptr<internal::Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)), uncaught_(std::uncaught_exceptions()) {}

// Leaving the scope normally commits, which can throw, hence noexcept(false). Comparing with the
// count taken at construction, instead of with zero, lets a Tx created while another exception is
// already unwinding still commit: 1 then and 1 now commits, 2 now rolls back.
Tx::~Tx() noexcept(false) {
  if (!conn_) return;
  if (std::uncaught_exceptions() > uncaught_) {
    finish(false);  // unwinding: roll back and let the exception go on
    return;
  }
  Done();
}

internal::Conn& Tx::conn() {
  if (!conn_) throw act::Error("sqo: transaction has already been committed or rolled back");
  return *conn_;
}

void Tx::finish(bool commit) {
  // Emptying conn_ first marks the transaction as ended even if COMMIT throws, so neither a second
  // Done nor the destructor tries again.
  std::unique_ptr<internal::Conn> c = std::move(conn_);
  try {
    c->Simple(commit ? "COMMIT" : "ROLLBACK");
  } catch (...) {
    pool_->Release(std::move(c));
    if (commit) throw;
    return;  // a failed roll-back leaves nothing to save; the connection is dropped if it broke
  }
  pool_->Release(std::move(c));
}

// The callback runs only after a successful commit, since finish throws otherwise; an exception
// from it cannot undo the commit. An argument takes the place of the stored after_, so the two
// never both run. On an ended transaction this does nothing.
void Tx::Done(std::function<void()> after) {
  if (!conn_) return;
  finish(true);
  if (after) {
    after();
  } else if (after_) {
    after_();
  }
}

void Tx::Rollback() {
  if (conn_) finish(false);
}

Result Tx::ExecArgs(std::string_view sql, std::span<const Value> args) {
  return conn().Exec(sql, args);
}

Rows Tx::QueryArgs(std::string_view sql, std::span<const Value> args) {
  return conn().Query(sql, args);
}

// The statement keeps a pointer to this Tx, which must therefore outlive it and stay where it is.
Stmt Tx::Prepare(std::string_view sql) {
  conn().Prepare(sql);
  return Stmt(nullptr, this, std::string(sql));
}

// ---- helpers

Rows QueryArgs(Operator& op, std::string_view sql, std::span<const Value> args) {
  try {
    return op.QueryArgs(sql, args);
  } catch (const std::exception& e) {
    logFailure(e, sql, args);
    // Rethrowing with a bare throw keeps the exception's type, so callers can still catch DbError.
    throw;
  }
}

Result ExecArgs(Operator& op, std::string_view sql, std::span<const Value> args) {
  try {
    return op.ExecArgs(sql, args);
  } catch (const std::exception& e) {
    logFailure(e, sql, args);
    throw;
  }
}

Stmt Prepare(Operator& op, std::string_view sql) {
  try {
    return op.Prepare(sql);
  } catch (const std::exception& e) {
    logFailure(e, sql, {});
    throw;
  }
}

std::int64_t LastInsertId(const Result& r) {
  return r.last_insert_id;
}
std::int64_t RowsAffected(const Result& r) {
  return r.rows_affected;
}

std::vector<Record> FetchRows(Rows rows) {
  std::vector<Record> out;
  out.reserve(rows.RowCount());
  while (rows.Next()) out.push_back(rows.Current());
  return out;
}

void FetchRow(Rows rows, const std::function<bool(const Record&)>& fn) {
  while (rows.Next()) {
    if (!fn(rows.Current())) return;
  }
}

std::int64_t InsertRow(Operator& op, std::string_view table, const Fields& record) {
  if (auto* tx = dynamic_cast<Tx*>(&op)) return insertRowIn(*tx, table, record);
  if (auto* db = dynamic_cast<DB*>(&op)) {
    Tx tx = Begin(*db);
    // The id is taken before the local transaction commits on leaving the scope; a failed commit
    // throws instead of returning it.
    return insertRowIn(tx, table, record);
  }
  throw act::Error("sqo: the connection must be a database handle or a transaction");
}

std::int64_t InsertRows(Operator& op, std::string_view table, const std::vector<Fields>& records) {
  return writeRows("INSERT", op, table, records);
}

std::int64_t ReplaceRows(Operator& op, std::string_view table, const std::vector<Fields>& records) {
  return writeRows("REPLACE", op, table, records);
}

// ---- Scan

namespace internal {
namespace {

[[noreturn]] void scanFail(const std::string& text, const char* type) {
  throw act::Error("sqo: Scan: cannot convert \"" + text + "\" to " + type);
}

const std::string& notNull(const std::optional<std::string>& cell, const char* type) {
  if (!cell) throw act::Error(std::string("sqo: Scan: cannot convert NULL to ") + type);
  return *cell;
}

}  // namespace

void scanRange(const std::string& text) {
  throw act::Error("sqo: Scan: value out of range: " + text);
}

void scanCheck(const Rows& rows, std::size_t dests) {
  // Zero destinations are checked as one, so such a call still needs a result of exactly one
  // column.
  std::size_t want = dests == 0 ? 1 : dests;
  if (rows.Columns().size() != want) {
    throw act::Error("sqo: Scan: expected " + std::to_string(rows.Columns().size()) +
                     " destination arguments, not " + std::to_string(want));
  }
}

void scanInto(const std::optional<std::string>& cell, std::string& dest) {
  dest = notNull(cell, "string");
}

// The one overload here that accepts NULL; the others refuse it through notNull.
void scanInto(const std::optional<std::string>& cell, std::optional<std::string>& dest) {
  dest = cell;
}

void scanInto(const std::optional<std::string>& cell, std::int64_t& dest) {
  const std::string& s = notNull(cell, "int64");
  // from_chars takes a minus but no plus, so a leading plus is stepped over: "+5" reads as 5. The
  // parse must also reach the end of the text, which refuses "12a".
  const char* b = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), dest);
  // 9223372036854775808, for instance, is out of range here but fits the uint64 overload.
  if (ec == std::errc::result_out_of_range) scanRange(s);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) scanFail(s, "int64");
}

void scanInto(const std::optional<std::string>& cell, std::uint64_t& dest) {
  const std::string& s = notNull(cell, "uint64");
  const char* b = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
  if (b != s.data() + s.size() && *b == '-') scanFail(s, "uint64");
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), dest);
  if (ec == std::errc::result_out_of_range) scanRange(s);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) scanFail(s, "uint64");
}

void scanInto(const std::optional<std::string>& cell, double& dest) {
  const std::string& s = notNull(cell, "float64");
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), dest);
  if (ec != std::errc() || p != s.data() + s.size()) scanFail(s, "float64");
}

void scanInto(const std::optional<std::string>& cell, bool& dest) {
  const std::string& s = notNull(cell, "bool");
  // Only these exact spellings count; "2" or "tRUE" is refused, not taken as true.
  if (s == "1" || s == "true" || s == "TRUE" || s == "t" || s == "T" || s == "True") {
    dest = true;
  } else if (s == "0" || s == "false" || s == "FALSE" || s == "f" || s == "F" || s == "False") {
    dest = false;
  } else {
    scanFail(s, "bool");
  }
}

void scanInto(const std::optional<std::string>& cell, Time& dest) {
  const std::string& s = notNull(cell, "time");
  auto t = Time::Parse(s);
  // scanFail does not return, so the value below is present, and dest stays unchanged when the
  // text is no time.
  if (!t) scanFail(s, "time");
  dest = *t;
}

}  // namespace internal
}  // namespace sqo
