/*
 * Checks the connection strings, what Connect refuses and how durations are parsed, for the most
 * part with tables of cases. Connection strings are mostly split by parse and compared as a head
 * and a set of options. No database server is needed: the pools that are used point to port 1 on
 * loopback, and the tests look at the errors and at the pool's counters.
 */
#include "sqo/dsn.h"

#include <gtest/gtest.h>

#include <set>

#include "sqo/sqo.h"

namespace {

using namespace std::chrono_literals;

// Splits "head?k=v&k=v" into the head and the set of options, whose order does not matter.
struct Parsed {
  std::string head;
  std::set<std::string> opts;
};
// Cuts at the first lead character, then at each sep. For postgres both are a space, so "host=pg
// port=5432 user=app" gives the head "host=pg" and two options.
Parsed parse(const std::string& s, char lead, char sep) {
  Parsed p;
  auto q = s.find(lead);
  p.head = s.substr(0, q);
  if (q == std::string::npos) return p;
  std::string rest = s.substr(q + 1);
  std::size_t start = 0;
  // With <= a trailing separator yields an empty option, which then shows as a mismatch. At the
  // last option start becomes rest.size() + 1 and the loop ends.
  while (start <= rest.size()) {
    auto end = rest.find(sep, start);
    if (end == std::string::npos) end = rest.size();
    p.opts.insert(rest.substr(start, end - start));
    start = end + 1;
  }
  return p;
}

TEST(DSNString, MysqlForms) {
  struct Case {
    const char* name;
    sqo::DSN dsn;
    std::string head;
    std::set<std::string> opts;
  };
  const Case cases[] = {
      {"ipv6 loopback, default user and port",
       {.Host = "::1"},
       "root@tcp([::1]:3306)/",
       {"loc=Local", "parseTime=true"}},
      {"empty host is the IPv4 loopback", {}, "root@tcp(127.0.0.1:3306)/", {"loc=Local", "parseTime=true"}},
      {"plain host, no password",
       {.Host = "10.0.0.5", .User = "svc", .Name = "svc"},
       "svc@tcp(10.0.0.5:3306)/svc",
       {"loc=Local", "parseTime=true"}},
      {"password and port",
       {.Host = "db", .Port = 3307, .User = "u", .Pass = "p w", .Name = "n"},
       "u:p w@tcp(db:3307)/n",
       {"loc=Local", "parseTime=true"}},
      {"ipv6 address with port",
       {.Host = "fe80::1", .Port = 4000, .User = "u"},
       "u@tcp([fe80::1]:4000)/",
       {"loc=Local", "parseTime=true"}},
      {"given loc and parseTime win",
       {.User = "u", .Args = {{"loc", "UTC"}, {"parseTime", "false"}}},
       "u@tcp(127.0.0.1:3306)/",
       {"loc=UTC", "parseTime=false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.dsn.String("mysql"), '?', '&');
    EXPECT_EQ(p.head, c.head);
    EXPECT_EQ(p.opts, c.opts);
  }
}

TEST(DSNString, EscapesOptionValuesAsAPathSegment) {
  struct Case {
    const char* value;
    const char* written;
  };
  const Case cases[] = {
      {"x y", "x%20y"},
      {"/;,?", "%2F%3B%2C%3F"},
      {"'+08:00'", "%27+08:00%27"},
      {"$&+:=@~-_.aZ9", "$&+:=@~-_.aZ9"},
      {"\xC3\xA9%", "%C3%A9%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string s = sqo::DSN{.User = "u", .Args = {{"opt", c.value}}}.String("mysql");
    // Options are written in key order, so opt stands between loc and parseTime.
    EXPECT_NE(s.find(std::string("opt=") + c.written), std::string::npos) << s;
    EXPECT_EQ(s.find(' '), std::string::npos) << s;
  }
}

TEST(DSNString, Postgres) {
  sqo::DSN d{.Host = "pg", .User = "app", .Pass = "pw", .Name = "main", .Args = {{"connect_timeout", "5"}}};
  Parsed p = parse(d.String("postgres"), ' ', ' ');
  EXPECT_EQ(p.head, "host=pg");
  EXPECT_EQ(p.opts, (std::set<std::string>{"port=5432", "user=app", "password=pw", "dbname=main",
                                           "sslmode=disable", "connect_timeout=5"}));

  // Host and User are both empty: the host becomes the loopback address, which in turn allows the
  // default user. The given sslmode replaces "disable".
  sqo::DSN local{.Name = "x", .Args = {{"sslmode", "require"}}};
  p = parse(local.String("postgres"), ' ', ' ');
  EXPECT_EQ(p.head, "host=127.0.0.1");
  EXPECT_EQ(p.opts, (std::set<std::string>{"port=5432", "user=postgres", "dbname=x", "sslmode=require"}));
}

TEST(DSNString, Errors) {
  struct Case {
    sqo::DSN dsn;
    const char* driver;
    const char* message;
  };
  const Case cases[] = {
      {{.Host = "db.example.com"}, "mysql", "invalid DSN: missing 'user'"},
      {{.Host = "10.0.0.5"}, "postgres", "invalid DSN: missing 'user'"},
      {{.Host = "localhost"}, "oracle", "invalid DSN: unknown driver 'oracle'"},
      {{.Host = "db.example.com"}, "oracle", "invalid DSN: missing 'user'"},  // the user check comes first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dsn.Host) + " " + c.driver);
    try {
      c.dsn.String(c.driver);
      // Reached only when String returns; without this line a case that raises nothing would pass.
      ADD_FAILURE() << "no error";
    } catch (const act::Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(DSNConnect, RefusesWhatTheClientCannotTake) {
  struct Case {
    sqo::DSN dsn;
    const char* driver;
  };
  // "postgres" gets through String and fails for want of a client, while "sqlite" fails in String
  // already. The other cases name a valid driver and break on the missing user or on one option:
  // "30" has no unit, and "bad key" is no identifier.
  const Case cases[] = {
      {{.User = "u"}, "postgres"},
      {{.User = "u"}, "sqlite"},
      {{.Host = "db.example.com"}, "mysql"},
      {{.User = "u", .Args = {{"loc", "Europe/Paris"}}}, "mysql"},
      {{.User = "u", .Args = {{"parseTime", "yes"}}}, "mysql"},
      {{.User = "u", .Args = {{"readTimeout", "30"}}}, "mysql"},
      {{.User = "u", .Args = {{"sql_mode", "x"}, {"bad key", "1"}}}, "mysql"},
      {{.User = "u", .Args = {{"collation", "utf8mb4; DROP"}}}, "mysql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + " " + c.dsn.Host + " " +
                 (c.dsn.Args.empty() ? "" : c.dsn.Args.begin()->first));
    EXPECT_THROW(c.dsn.Connect(c.driver), act::Error);
  }
}

TEST(DSNConnect, OpensWithoutContactingTheServer) {
  // Port 1 on loopback refuses at once: opening must succeed, the first statement must fail.
  sqo::DSN d{.Host = "127.0.0.1", .Port = 1, .User = "u", .Conn = sqo::ConnCtrl{.MaxOpen = 2, .MaxIdel = 1}};
  auto db = d.Connect("mysql");
  ASSERT_NE(db, nullptr);
  EXPECT_THROW(db->Ping(), sqo::DbError);
  EXPECT_THROW(db->Exec("SELECT 1"), sqo::DbError);
  // Two connects have failed by now and MaxOpen is 2, so a slot that was not given back would show
  // in these numbers.
  auto st = db->GetStats();
  EXPECT_EQ(st.open, 0);  // failed connects give their slot back
  EXPECT_EQ(st.in_use, 0);
}

TEST(InsertRows, EmptyListTouchesNothing) {
  // With no server reachable, anything that begins a transaction would raise.
  auto db = sqo::DSN{.Host = "127.0.0.1", .Port = 1, .User = "u"}.Connect();
  EXPECT_EQ(sqo::InsertRows(*db, "t", {}), 0);
  EXPECT_EQ(sqo::ReplaceRows(*db, "t", {}), 0);
  // A list with one row does need a connection, which shows that the zeros above come from the
  // empty lists.
  EXPECT_THROW(sqo::InsertRows(*db, "t", {{{"a", 1}}}), sqo::DbError);
  // The single attempt counted is that of the insert with a row; the two empty calls add none.
  EXPECT_EQ(db->GetStats().opened, 1);
}

TEST(ParseDuration, Forms) {
  struct Case {
    const char* text;
    sqo::Duration want;
  };
  // The sign covers the whole text and repeated units add up. "1h0m0.5s" is 3600 s plus half a
  // second, hence 3600500 ms.
  const Case cases[] = {
      {"90s", 90s},        {"5m", 5min},   {"1h30m", 90min}, {"1.5h", 90min},         {"300ms", 300ms},
      {"-2m", -2min},      {"+1s", 1s},    {"0", 0s},        {"1h0m0.5s", 3600500ms}, {"2us", 2us},
      {"7\xC2\xB5s", 7us}, {".5s", 500ms}, {"1m1m", 2min},   {"10ns", 10ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sqo::ParseDuration(c.text), c.want);
  }
}

TEST(ParseDuration, Refused) {
  // "90" and "1." end without a unit; "h", "s1" and ".s" have no number before it. In "1h 30m" the
  // unit is read as "h " with the space, and in "1e3s" as "e". "3000000h" does not fit in 64-bit
  // nanoseconds.
  for (const char* text : {"90", "", "-", "1x", "h", ".s", "1.", "s1", "1h 30m", "3000000h", "1e3s"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(sqo::ParseDuration(text), act::Error);
  }
}

}  // namespace
