/*
 * Runs statements on one MySQL connection and turns results into rows of optional text. A call
 * with arguments goes through a cached server-side prepared statement (prepared, execute,
 * fetchPrepared); a call without goes as plain text. The public calls that talk to the server
 * stamp began_ first, because noteError measures from it whether a failure waited out the time
 * limit. Failures throw DbError, and connection-level ones also mark the connection broken. A
 * result must be read to its end before the next statement can be sent, so the calls drain or drop
 * leftover rows.
 */
#include "sqo/internal/conn.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include "sqo/internal/wall.h"

namespace sqo::internal {
namespace {

// Statements kept prepared per connection; old ones are closed on the server when the cache is full.
constexpr std::size_t kCacheSize = 64;
// Upper bound in bytes for a text column's first buffer. Longer values are still read whole,
// because fetchPrepared grows the buffer when it meets one.
constexpr unsigned long kInitialText = 256;

// Closing a statement uses its connection's handle, so this has to run before mysql_close.
struct StmtCloser {
  void operator()(MYSQL_STMT* st) const { mysql_stmt_close(st); }
};
// Guards the handle inside Open until a Conn takes it over; from then on ~Conn closes it.
struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

// Errors after which the connection's state is unknown or gone.
bool connectionLevel(unsigned code) {
  // Out-of-sync counts although the socket may be fine: unread results block every further
  // command. An ordinary server answer, such as 1146 for a missing table, yields false and leaves
  // the connection usable.
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_SERVER_LOST_EXTENDED:
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
    case ER_ABORTING_CONNECTION:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
      return true;
    default:
      return code == 4031;  // client idle too long (wait_timeout), reported by newer servers
  }
}

// Gives the shortest text that reads back to the same value, so a float 0.1 becomes "0.1". Forty
// characters hold any 64-bit integer or double in this form, hence no check of the result code.
template <typename T>
std::string number(T v) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Takes the fields as wall clock, in UTC or local time depending on utc, the same path fetchText
// uses, so both protocols give the same text.
std::string renderTime(const MYSQL_TIME& t, bool utc) {
  Wall w{static_cast<int>(t.year),
         t.month,
         t.day,
         t.hour,
         t.minute,
         t.second,
         static_cast<unsigned>(t.second_part)};
  return FromWall(w, utc).String();
}

// "2006-01-02", "2006-01-02 15:04:05" or "2006-01-02 15:04:05.999999" as the text protocol sends them.
bool parseWall(const char* s, unsigned long n, Wall& w) {
  // Reads len digits at pos and refuses to go past n, since the caller's text is measured by its
  // length and not by a terminator.
  auto num = [&](unsigned long pos, unsigned long len, unsigned& out) {
    if (pos + len > n) return false;
    out = 0;
    for (unsigned long i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
  };
  unsigned y;
  // The order matters: n is checked before s[4] and s[7] are read. Only digits and separators are
  // tested, not ranges, so 0000-00-00 parses too. On a false return w may be half filled and must
  // not be used.
  if (!num(0, 4, y) || n < 10 || s[4] != '-' || s[7] != '-' || !num(5, 2, w.month) || !num(8, 2, w.day))
    return false;
  w.year = static_cast<int>(y);
  if (n == 10) return true;
  if (n < 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':' || !num(11, 2, w.hour) ||
      !num(14, 2, w.minute) || !num(17, 2, w.second))
    return false;
  if (n == 19) return true;
  if (s[19] != '.' || n > 26) return false;
  unsigned frac;
  if (!num(20, n - 20, frac)) return false;
  // Scales a short fraction to microseconds. For "15:04:05.25" after a date n is 22, so frac is 25
  // and the loop runs for i = 2 to 5, giving 250000.
  for (unsigned long i = n - 20; i < 6; ++i) frac *= 10;
  w.micro = frac;
  return true;
}

// The shorter of the read and write limits (zero: none).
std::chrono::seconds shorterLimit(const ConnOptions& o) {
  // Zero means no limit, so it must not win as the smaller number: read 0 and write 30 give 30,
  // read 30 and write 10 give 10, and only two zeros give zero.
  unsigned r = o.read_timeout, w = o.write_timeout;
  if (r == 0 || (w != 0 && w < r)) r = w;
  return std::chrono::seconds(r);
}

// TIME is left out because it is no point in time; it stays text.
bool isTimeType(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_NEWDATE;
}

}  // namespace

// One cached statement with the memory its bindings point into. The client keeps raw addresses of
// values and cols, so these vectors must not be resized without binding again. The list node that
// holds the struct never moves, which keeps both those addresses and the key in index_ valid.
struct Conn::Prepared {
  enum class Kind { kInt, kUint, kFloat, kDouble, kTime, kText };
  // Receives one column of the current row; the client overwrites it with each fetch.
  struct Col {
    Kind kind = Kind::kText;
    enum_field_types type = MYSQL_TYPE_NULL;  // as the server described the column
    bool is_unsigned = false;
    long long i = 0;
    float f = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::string buf;
    // Full length of the value as the client reports it, which can exceed buf.size().
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };

  // Storage of one argument; the parameter bindings point into it.
  struct Param {
    // The starting -1 matches no alternative, so the first value always counts as a type change.
    int type = -1;  // index of the Value alternative last bound
    long long i = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::string s;
    unsigned long len = 0;
  };

  // The key in index_ is a view of this string, so it must stay unchanged while the entry is
  // cached.
  std::string sql;
  std::unique_ptr<MYSQL_STMT, StmtCloser> stmt;
  unsigned long params = 0;
  std::vector<Param> values;
  std::vector<MYSQL_BIND> params_bind;
  // True once the bindings in params_bind were accepted; cleared before each rebinding, so a
  // failed attempt is not taken for a valid one.
  bool bound = false;
  bool has_layout = false;
  std::vector<std::string> names;
  std::vector<Col> cols;
  std::vector<MYSQL_BIND> binds;
};

// CR_SERVER_LOST is deliberately not enough: the server may have run the statement before the
// answer was lost, and repeating an INSERT could then add the row twice.
bool NotSent(const DbError& e) {
  return e.Code() == CR_SERVER_GONE_ERROR;
}

std::unique_ptr<Conn> Conn::Open(const ConnOptions& o) {
  // mysql_init would initialise the library lazily, which is not safe from several threads at once.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  std::unique_ptr<MYSQL, MysqlCloser> m(mysql_init(nullptr));
  if (!m) throw act::Error("sqo: out of memory for a connection");
  // The address is always TCP, as the connection string says; "localhost" would otherwise mean a socket.
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &proto);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, o.charset.c_str());
  // Options take effect only if set before mysql_real_connect. A zero limit is not passed on,
  // which leaves the client library's own default.
  if (o.connect_timeout) mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &o.connect_timeout);
  if (o.read_timeout) mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &o.read_timeout);
  if (o.write_timeout) mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &o.write_timeout);
  if (o.tls != ConnOptions::Tls::kOff) {
    my_bool on = 1, verify = o.tls == ConnOptions::Tls::kVerify;
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  // With this flag an UPDATE reports the rows it matched instead of the rows it changed.
  unsigned long flags = o.found_rows ? CLIENT_FOUND_ROWS : 0;
  if (!mysql_real_connect(m.get(), o.host.c_str(), o.user.c_str(), o.pass.c_str(),
                          o.db.empty() ? nullptr : o.db.c_str(), o.port, nullptr, flags)) {
    // The error text lives in the handle, so it is copied into the exception before unwinding
    // closes m.
    throw DbError(mysql_errno(m.get()), mysql_sqlstate(m.get()), mysql_error(m.get()));
  }
  // From here ~Conn owns the handle, so a failing SET below still closes the connection.
  std::unique_ptr<Conn> c(new Conn(m.release(), o));
  if (!o.collation.empty()) c->Simple("SET NAMES " + o.charset + " COLLATE " + o.collation);
  // Names and values are pasted in as they are, so a string value must bring its own quotes.
  for (const auto& [name, value] : o.session_vars) c->Simple("SET " + name + "=" + value);
  return c;
}

// returned can copy created because created is declared first in the class, and members are
// initialised in that order.
Conn::Conn(MYSQL* m, const ConnOptions& o)
    : created(Clock::now()),
      returned(created),
      m_(m),
      parse_time_(o.parse_time),
      utc_(o.utc),
      limit_(shorterLimit(o)) {}

Conn::~Conn() {
  // The index goes first because its keys view strings stored in lru_.
  index_.clear();
  lru_.clear();  // statements close before their connection
  mysql_close(m_);
}

// Keeps the first failure only, as later ones are usually its consequences. After Discard broken_
// is already set, so no cause is recorded. With a limit of 30 s, a failure 27 s or more after
// began_ counts as timed out.
void Conn::noteError(const DbError& e) {
  if (!connectionLevel(e.Code())) return;
  if (!broken_) {
    broken_by_ = e;
    // A connection cut or killed fails at once; one that waited out the limit met a server that does not
    // answer. The client waits at least its limit, so a little less is margin enough.
    timed_out_ = limit_ > Clock::duration::zero() && Clock::now() - began_ >= limit_ * 9 / 10;
  }
  broken_ = true;
}

void Conn::fail() {
  DbError err(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
  noteError(err);
  throw err;
}

// Copies the error before touching the cache, since erasing the entry closes st and destroys its
// Prepared. Callers' references to that entry are dead afterwards, which holds because this always
// throws. An error below 2000, such as 1062 for a duplicate key, keeps the statement cached.
void Conn::fail(MYSQL_STMT* st) {
  unsigned code = mysql_stmt_errno(st);
  DbError err(code, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  noteError(err);
  // A statement the client or server gave up on is prepared afresh next time.
  if (code >= 2000 || code == ER_NEED_REPREPARE) {
    for (auto it = lru_.begin(); it != lru_.end(); ++it) {
      if (it->stmt.get() == st) {
        // The index entry must go before the list node, whose string is its key.
        index_.erase(it->sql);
        lru_.erase(it);
        break;
      }
    }
  }
  throw err;
}

bool Conn::Alive() const {
  // An idle connection has nothing to read; readable means the server sent an error and closed it.
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(m_));
  p.events = POLLIN;
  // poll ignores negative descriptors and would return 0, which would make a closed connection
  // look alive.
  if (p.fd < 0) return false;
  // The zero timeout makes this a check without waiting. Data, a hang-up and a poll error all
  // return nonzero and count as not alive.
  return poll(&p, 1, 0) == 0;
}

void Conn::Ping() {
  began_ = Clock::now();
  if (mysql_ping(m_) != 0) fail();
}

Conn::Prepared& Conn::prepared(std::string_view sql) {
  if (auto it = index_.find(sql); it != index_.end()) {
    // splice relinks the node without copying it, so the iterator in index_ and the bindings'
    // addresses stay valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    return *it->second;
  }
  std::unique_ptr<MYSQL_STMT, StmtCloser> st(mysql_stmt_init(m_));
  if (!st) fail();
  if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) {
    // The statement is not in the cache yet, so fail(st) would find nothing to drop. The error is
    // copied while st is still open.
    DbError err(mysql_stmt_errno(st.get()), mysql_stmt_sqlstate(st.get()), mysql_stmt_error(st.get()));
    noteError(err);
    throw err;
  }
  // Room is made only after the new statement prepared successfully, so a statement with a syntax
  // error evicts nothing. The 65th distinct text closes the one unused for longest.
  if (lru_.size() >= kCacheSize) {
    index_.erase(lru_.back().sql);
    lru_.pop_back();
  }
  lru_.emplace_front();
  Prepared& p = lru_.front();
  p.sql.assign(sql);
  p.stmt = std::move(st);
  p.params = mysql_stmt_param_count(p.stmt.get());
  p.values.resize(p.params);
  p.params_bind.resize(p.params);
  // The key must view p.sql and not the argument, whose characters may be gone after the call.
  index_.emplace(p.sql, lru_.begin());
  return p;
}

void Conn::Prepare(std::string_view sql) {
  began_ = Clock::now();
  prepared(sql);
}

// Describes the result columns and points one binding at each. The vectors get their final size
// before any address is taken, and the names are copied because the metadata is freed on return.
void Conn::setupResult(Prepared& p) {
  MYSQL_STMT* st = p.stmt.get();
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(st),
                                                                mysql_free_result);
  if (!meta) fail(st);
  unsigned n = mysql_num_fields(meta.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  p.names.assign(n, {});
  p.cols.assign(n, {});
  p.binds.assign(n, MYSQL_BIND{});
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    p.names[i].assign(f.name, f.name_length);
    auto& c = p.cols[i];
    c.type = f.type;
    c.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
    MYSQL_BIND& b = p.binds[i];
    b.is_null = &c.is_null;
    b.error = &c.error;
    b.length = &c.length;
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        // Every integer width is read into the same 64-bit slot; the client widens the value, and
        // the signedness decides how fetchPrepared prints it.
        c.kind = (f.flags & UNSIGNED_FLAG) ? Prepared::Kind::kUint : Prepared::Kind::kInt;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.i;
        b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
        break;
      case MYSQL_TYPE_FLOAT:
        c.kind = Prepared::Kind::kFloat;
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &c.f;
        break;
      case MYSQL_TYPE_DOUBLE:
        c.kind = Prepared::Kind::kDouble;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
        break;
      default:
        if (parse_time_ && isTimeType(f.type)) {
          c.kind = Prepared::Kind::kTime;
          b.buffer_type = f.type;
          b.buffer = &c.t;
          b.buffer_length = sizeof c.t;
        } else {
          c.kind = Prepared::Kind::kText;
          // Starts between 16 and 256 bytes: a declared length of 10 gives 16, 40 gives 40 and
          // 65535 gives 256. This keeps a wide column from claiming its maximum size for each
          // cached statement. Decimals come this way too and keep their exact digits.
          c.buf.resize(std::max<unsigned long>(16, std::min<unsigned long>(f.length, kInitialText)));
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = c.buf.data();
          b.buffer_length = c.buf.size();
        }
    }
  }
  p.has_layout = true;
}

void Conn::execute(Prepared& p, std::span<const Value> args) {
  // Checked before anything is sent, so a wrong count leaves the connection unharmed.
  if (args.size() != p.params) {
    throw act::Error("sqo: expected " + std::to_string(p.params) + " arguments, got " +
                     std::to_string(args.size()));
  }
  MYSQL_STMT* st = p.stmt.get();
  // The values are copied into storage that the statement's bindings point to. Binding again makes the
  // client send the parameter types with the next execute, which costs the server noticeably, so it
  // happens only when a type changes or a text outgrows its buffer.
  bool rebind = !p.bound;
  for (std::size_t i = 0; i < args.size(); ++i) {
    Prepared::Param& slot = p.values[i];
    const auto& v = args[i].Get();
    if (slot.type != static_cast<int>(v.index())) rebind = true;
    slot.type = static_cast<int>(v.index());
    switch (v.index()) {
      case 0:
        break;
      case 1:
        slot.i = std::get<1>(v);
        break;
      case 2:
        // Keeps the bit pattern: 18446744073709551615 is stored as -1, and is_unsigned in the
        // binding makes the server read it as the large value again.
        slot.i = static_cast<long long>(std::get<2>(v));
        break;
      case 3:
        slot.d = std::get<3>(v);
        break;
      case 4: {
        const std::string& text = std::get<4>(v);
        // Growing the string moves its characters, and the binding would point at freed memory. A
        // text that fits reuses the buffer, and its new length reaches the client through the
        // pointer to slot.len.
        if (text.size() > slot.s.capacity()) rebind = true;
        slot.s.assign(text);
        slot.len = text.size();
        break;
      }
      default: {
        // Times go to the server as wall clock in the connection's zone; the zero time as the zero date.
        Wall w = ToWall(std::get<5>(v), utc_);
        slot.t = MYSQL_TIME{};
        slot.t.year = static_cast<unsigned>(w.year);
        slot.t.month = w.month;
        slot.t.day = w.day;
        slot.t.hour = w.hour;
        slot.t.minute = w.minute;
        slot.t.second = w.second;
        slot.t.second_part = w.micro;
        slot.t.time_type = MYSQL_TIMESTAMP_DATETIME;
      }
    }
  }
  if (rebind && !args.empty()) {
    p.bound = false;
    // The client takes the whole array at once, so one changed argument means describing them all
    // again.
    for (std::size_t i = 0; i < args.size(); ++i) {
      Prepared::Param& slot = p.values[i];
      MYSQL_BIND& b = p.params_bind[i];
      b = MYSQL_BIND{};
      switch (slot.type) {
        case 0:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case 1:
        case 2:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &slot.i;
          b.is_unsigned = slot.type == 2;
          break;
        case 3:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &slot.d;
          break;
        case 4:
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = slot.s.data();
          b.buffer_length = slot.s.capacity();
          b.length = &slot.len;
          break;
        default:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &slot.t;
          b.buffer_length = sizeof slot.t;
      }
    }
    if (mysql_stmt_bind_param(st, p.params_bind.data())) fail(st);
    p.bound = true;
  }
  if (mysql_stmt_execute(st) != 0) fail(st);
}

Result Conn::Exec(std::string_view sql, std::span<const Value> args) {
  began_ = Clock::now();
  if (args.empty()) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) fail();
    Result r;
    if (mysql_field_count(m_) > 0) {
      MYSQL_RES* res = mysql_store_result(m_);
      if (!res) fail();
      // For a statement that returns rows, the count is the number of rows read and dropped.
      r.rows_affected = static_cast<std::int64_t>(mysql_num_rows(res));
      mysql_free_result(res);
    } else {
      r.rows_affected = static_cast<std::int64_t>(mysql_affected_rows(m_));
    }
    r.last_insert_id = static_cast<std::int64_t>(mysql_insert_id(m_));
    // Results of further statements in the text must be taken off the connection, or the next call
    // fails as out of sync. The counts above were read first, so they belong to the first
    // statement. A positive return is an error; -1 means there are no more.
    while (mysql_more_results(m_)) {
      if (mysql_next_result(m_) > 0) fail();
      if (MYSQL_RES* more = mysql_store_result(m_)) mysql_free_result(more);
    }
    return r;
  }
  Prepared& p = prepared(sql);
  MYSQL_STMT* st = p.stmt.get();
  execute(p, args);
  if (mysql_stmt_field_count(st) > 0) {
    // A statement that returns rows run for its effect: drop the rows.
    if (mysql_stmt_store_result(st) != 0) fail(st);
    mysql_stmt_free_result(st);
  }
  Result r;
  r.rows_affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(st));
  r.last_insert_id = static_cast<std::int64_t>(mysql_stmt_insert_id(st));
  return r;
}

Rows Conn::Query(std::string_view sql, std::span<const Value> args) {
  began_ = Clock::now();
  if (args.empty()) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) fail();
    return fetchText();
  }
  Prepared& p = prepared(sql);
  execute(p, args);
  // The returned rows own copies of names and cells, so they outlive the cached statement.
  return fetchPrepared(p);
}

void Conn::Simple(std::string_view sql) {
  Exec(sql, {});
}

Rows Conn::fetchText() {
  Rows rows;
  // Streams rows from the server instead of buffering them twice; the loop below must therefore
  // reach the end before another command is sent.
  MYSQL_RES* res = mysql_use_result(m_);
  if (!res) {
    // A null result is normal for a statement without columns, but an error when the server
    // announced some.
    if (mysql_field_count(m_) != 0) fail();
    return rows;  // a statement without a result set
  }
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> guard(res, mysql_free_result);
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<std::string> names(n);
  std::vector<bool> timeCol(n);
  for (unsigned i = 0; i < n; ++i) {
    names[i].assign(fields[i].name, fields[i].name_length);
    timeCol[i] = parse_time_ && isTimeType(fields[i].type);
  }
  // Flat, row after row: with n columns, column i of row r is cell r * n + i. An empty optional is
  // NULL, distinct from an empty text.
  std::vector<std::optional<std::string>> cells;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* len = mysql_fetch_lengths(res);
    for (unsigned i = 0; i < n; ++i) {
      if (!row[i]) {
        cells.emplace_back();
        continue;
      }
      Wall w;
      // A value that does not parse as a date is passed on as the server sent it.
      if (timeCol[i] && parseWall(row[i], len[i], w)) {
        cells.emplace_back(FromWall(w, utc_).String());
      } else {
        // Uses the length given by the client, so zero bytes inside binary data survive.
        cells.emplace_back(std::in_place, row[i], len[i]);
      }
    }
  }
  // mysql_fetch_row returns null both at the end and on failure; only the error number tells them
  // apart.
  if (mysql_errno(m_) != 0) fail();
  // The current result must be freed before mysql_next_result may be called.
  guard.reset();
  while (mysql_more_results(m_)) {
    if (mysql_next_result(m_) > 0) fail();
    if (MYSQL_RES* more = mysql_store_result(m_)) mysql_free_result(more);
  }
  return Rows(std::move(names), std::move(cells));
}

Rows Conn::fetchPrepared(Prepared& p) {
  MYSQL_STMT* st = p.stmt.get();
  unsigned count = mysql_stmt_field_count(st);
  if (count == 0) return Rows();
  // The server describes the columns with every execute, and they can change (a placeholder's type follows
  // its argument, a table may be altered): bind the result afresh when they do.
  bool same = p.has_layout && count == p.cols.size();
  for (unsigned i = 0; same && i < count; ++i) {
    same = st->fields[i].type == p.cols[i].type &&
           ((st->fields[i].flags & UNSIGNED_FLAG) != 0) == p.cols[i].is_unsigned;
  }
  if (!same) setupResult(p);
  if (mysql_stmt_bind_result(st, p.binds.data())) fail(st);
  std::size_t n = p.cols.size();
  std::vector<std::optional<std::string>> cells;
  cells.reserve(n);  // single-row reads are the common case
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // Truncated data is a different code and not a failure here; the text case below fetches such
    // values again.
    if (rc == 1) fail(st);
    bool rebind = false;
    for (std::size_t i = 0; i < n; ++i) {
      auto& c = p.cols[i];
      // Tested first because for NULL the value slot may still hold an earlier row's data.
      if (c.is_null) {
        cells.emplace_back();
        continue;
      }
      switch (c.kind) {
        case Prepared::Kind::kInt:
          cells.emplace_back(number(static_cast<std::int64_t>(c.i)));
          break;
        case Prepared::Kind::kUint:
          // The cast undoes the signed storage: a stored -1 prints as 18446744073709551615.
          cells.emplace_back(number(static_cast<std::uint64_t>(c.i)));
          break;
        case Prepared::Kind::kFloat:
          cells.emplace_back(number(c.f));
          break;
        case Prepared::Kind::kDouble:
          cells.emplace_back(number(c.d));
          break;
        case Prepared::Kind::kTime:
          cells.emplace_back(renderTime(c.t, utc_));
          break;
        case Prepared::Kind::kText:
          // Example: a 300-byte value meets a 256-byte buffer, so length is 300, the buffer grows
          // to 300 and the column is read again from offset 0.
          if (c.error || c.length > c.buf.size()) {
            // Longer than the buffer: fetch the whole value and keep the bigger buffer for the next rows.
            c.buf.resize(c.length);
            MYSQL_BIND& b = p.binds[i];
            b.buffer = c.buf.data();
            b.buffer_length = c.buf.size();
            if (mysql_stmt_fetch_column(st, &b, static_cast<unsigned>(i), 0) != 0) fail(st);
            rebind = true;
          }
          cells.emplace_back(std::in_place, c.buf.data(), c.length);
      }
    }
    // Growing may have moved a buffer, and the statement still writes to the address it was given
    // earlier. Binding again before the next fetch replaces it, once per row however many columns
    // grew.
    if (rebind && mysql_stmt_bind_result(st, p.binds.data())) fail(st);
  }
  // The names are copied, not moved, because the cached statement needs them for its next
  // execution.
  return Rows(p.names, std::move(cells));
}

}  // namespace sqo::internal
