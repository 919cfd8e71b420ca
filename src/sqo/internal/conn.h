// One client connection over Connector/C, with its cache of server-side prepared statements.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sqo/sqo.h"

struct st_mysql;
struct st_mysql_stmt;

namespace sqo::internal {

// What a connection needs, worked out once from the DSN.
struct ConnOptions {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user = "root";
  std::string pass;
  std::string db;
  std::string charset = "utf8mb4";
  std::string collation;
  unsigned connect_timeout = 10;  // seconds; a black-holed address must not hang a request
  // A stalled server must not hold a request longer than the server's own 60 s limits.
  unsigned read_timeout = 30;  // seconds
  unsigned write_timeout = 30;
  bool parse_time = true;  // date and time columns as RFC 3339
  bool utc = false;        // wall clock of date columns read as UTC rather than local time
  bool found_rows = false;
  enum class Tls { kOff, kVerify, kSkipVerify, kPreferred } tls = Tls::kOff;
  std::vector<std::pair<std::string, std::string>> session_vars;  // SET name=value after connecting
};

ConnOptions MakeOptions(const DSN& dsn);

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  static std::unique_ptr<Conn> Open(const ConnOptions& opts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Statements with arguments run as prepared statements (kept in the cache), others as text.
  Result Exec(std::string_view sql, std::span<const Value> args);
  Rows Query(std::string_view sql, std::span<const Value> args);
  // Prepares into the cache, so that errors show now.
  void Prepare(std::string_view sql);
  // A text statement whose result, if any, is dropped.
  void Simple(std::string_view sql);
  void Ping();

  // False when something is waiting on the idle socket: the server closed or killed the connection.
  bool Alive() const;
  // A connection-level failure happened; the connection must not be reused.
  bool Broken() const { return broken_; }
  // Marks it broken: a session left in a state the next user must not inherit.
  void Discard() { broken_ = true; }
  // The failure that broke it, when one did.
  const std::optional<DbError>& BrokenBy() const { return broken_by_; }
  // It broke after waiting out the read or write limit: the server did not answer.
  bool TimedOut() const { return timed_out_; }

  Clock::time_point created;
  Clock::time_point returned;
  const void* last_user = nullptr;  // the thread that used it last (an address unique to that thread)
  bool probe = false;               // handed out to find out whether a server that stopped answering is back

 private:
  struct Prepared;
  Conn(st_mysql* m, const ConnOptions& opts);
  Prepared& prepared(std::string_view sql);
  void setupResult(Prepared& p);
  void execute(Prepared& p, std::span<const Value> args);
  Rows fetchPrepared(Prepared& p);
  Rows fetchText();
  [[noreturn]] void fail();
  [[noreturn]] void fail(st_mysql_stmt* st);
  void noteError(const DbError& e);

  st_mysql* m_;
  bool parse_time_;
  bool utc_;
  bool broken_ = false;
  std::optional<DbError> broken_by_;
  bool timed_out_ = false;
  Clock::duration limit_;    // the shorter of the read and write limits; zero: none
  Clock::time_point began_;  // when the last call to the server began
  std::list<Prepared> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Prepared>::iterator> index_;  // keys view into lru_
};

// Retrying is safe when the request never reached the server.
bool NotSent(const DbError& e);

}  // namespace sqo::internal
