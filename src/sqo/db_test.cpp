// sqo against the private MariaDB: both result protocols, failure logs, transactions, insert helpers, pool
// limits, dead connections and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "act/testing/log_capture.h"
#include "sqo/sqo.h"
#include "sqo/testing/test_db.h"

namespace {

// The client renders date columns in the process zone; a fixed zone (no zone files needed) makes the texts
// exact, and the sessions below use the same offset on the server side.
const bool kZone = [] {
  setenv("TZ", "XST-8", 1);
  tzset();
  return true;
}();

auto* const kDatabase =
    ::testing::AddGlobalTestEnvironment(new sqo::testing::FreshDatabase("tolva_test_sqo"));

constexpr const char* kCreateItem = R"(CREATE TABLE item (
  id BIGINT AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(64) NOT NULL,
  qty INT NULL,
  price DOUBLE NULL,
  ratio FLOAT NULL,
  big BIGINT UNSIGNED NULL,
  born DATETIME(6) NULL,
  day DATE NULL,
  stamp TIMESTAMP NULL DEFAULT NULL,
  memo MEDIUMTEXT NULL,
  data MEDIUMBLOB NULL,
  UNIQUE KEY uk_item_name (name)
) CHARACTER SET utf8mb4)";

class SqoDb : public ::testing::Test {
 protected:
  void SetUp() override {
    SQO_REQUIRE_DB(dsn);
    dsn.Args["time_zone"] = "'+08:00'";
    dsn_ = dsn;
    db_ = dsn_.Connect();
    db_->Exec("DROP TABLE IF EXISTS item");
    db_->Exec(kCreateItem);
  }

  std::int64_t count(std::string_view where = "1=1") {
    std::int64_t n = -1;
    sqo::Scan(db_->Query("SELECT COUNT(*) FROM item WHERE " + std::string(where)), n);
    return n;
  }

  sqo::DSN dsn_;
  std::shared_ptr<sqo::DB> db_;
};

TEST_F(SqoDb, BothResultProtocolsGiveTheSameTexts) {
  auto when = *sqo::Time::Parse("2024-03-05T00:00:00.25Z");
  db_->Exec(
      "INSERT INTO item (name, qty, price, ratio, big, born, day, stamp, memo, data) VALUES "
      "(?,?,?,?,?,?,?,?,?,?)",
      "full", -42, 0.1, 0.5f, std::uint64_t{18446744073709551615ULL}, when, "2024-03-05", when, "héllo ✓",
      std::string("a\0b", 3));
  db_->Exec("INSERT INTO item (name) VALUES (?)", "bare");

  const std::pair<const char*, std::optional<std::string>> full[] = {
      {"name", "full"},
      {"qty", "-42"},
      {"price", "0.1"},
      {"ratio", "0.5"},
      {"big", "18446744073709551615"},
      {"born", "2024-03-05T08:00:00.25+08:00"},  // a UTC time stored as the session's wall clock
      {"day", "2024-03-05T00:00:00+08:00"},
      {"stamp", "2024-03-05T08:00:00+08:00"},
      {"memo", "héllo ✓"},
      {"data", std::string("a\0b", 3)},
  };
  // Text protocol (no arguments) and binary protocol (prepared, with an argument).
  auto text = sqo::FetchRows(db_->Query("SELECT * FROM item ORDER BY id"));
  auto binary = sqo::FetchRows(db_->Query("SELECT * FROM item WHERE id > ? ORDER BY id", 0));
  for (const auto* rows : {&text, &binary}) {
    SCOPED_TRACE(rows == &text ? "text protocol" : "binary protocol");
    ASSERT_EQ(rows->size(), 2u);
    const sqo::Record& r = (*rows)[0];
    for (const auto& [col, want] : full) {
      SCOPED_TRACE(col);
      ASSERT_TRUE(r.Fields().count(col));
      EXPECT_EQ(r.Fields().at(col), want);
    }
    EXPECT_EQ(r.Time("born").At(), when.At());
    // NULL columns are present without a value.
    const sqo::Record& bare = (*rows)[1];
    EXPECT_EQ(bare.Size(), 11u);
    for (const char* col : {"qty", "price", "big", "born", "day", "stamp", "memo", "data"}) {
      SCOPED_TRACE(col);
      EXPECT_TRUE(bare.IsNull(col));
      EXPECT_EQ(bare.Str(col), "");
      EXPECT_EQ(bare.Int(col), 0);
    }
    EXPECT_TRUE(bare.Time("born").IsZero());
  }
  // The stored wall clock really is the session's.
  std::string wall;
  sqo::Scan(db_->Query("SELECT CAST(born AS CHAR) FROM item WHERE name = ?", "full"), wall);
  EXPECT_EQ(wall, "2024-03-05 08:00:00.250000");
}

TEST_F(SqoDb, ParseTimeOffLeavesTheServersText) {
  sqo::DSN raw = dsn_;
  raw.Args["parseTime"] = "false";
  auto db = raw.Connect();
  db->Exec("INSERT INTO item (name, born, day) VALUES (?, ?, ?)", "x", "2024-01-02 03:04:05", "2024-01-02");
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "binary" : "text");
    auto rows = prepared ? db->Query("SELECT born, day FROM item WHERE id > ?", 0)
                         : db->Query("SELECT born, day FROM item");
    auto r = sqo::FetchRows(std::move(rows)).at(0);
    EXPECT_EQ(r.Str("born"), "2024-01-02 03:04:05.000000");
    EXPECT_EQ(r.Str("day"), "2024-01-02");
  }
}

TEST_F(SqoDb, LongValuesSurviveTheFetchBuffers) {
  // Rows that grow past the first buffers, then shrink: every value must come back whole.
  const std::vector<std::size_t> sizes = {10, 300, 70000, 5, 1000000, 0, 257};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string memo(sizes[i], static_cast<char>('a' + i));
    std::string data(sizes[i], '\0');
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>(j * 7 + i);
    db_->Exec("INSERT INTO item (name, memo, data) VALUES (?, ?, ?)", "n" + std::to_string(i), memo, data);
  }
  auto rows = sqo::FetchRows(db_->Query("SELECT name, memo, data FROM item WHERE id > ? ORDER BY id", 0));
  ASSERT_EQ(rows.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    std::string data(sizes[i], '\0');
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>(j * 7 + i);
    EXPECT_EQ(rows[i].Str("memo"), std::string(sizes[i], static_cast<char>('a' + i)));
    EXPECT_EQ(rows[i].Str("data"), data);
  }
}

TEST_F(SqoDb, ScanReadsOneRowOrReportsNone) {
  db_->Exec("INSERT INTO item (name, qty) VALUES (?, ?)", "a", 7);
  // No destination: an existence test that raises nothing when there is no row.
  EXPECT_FALSE(sqo::Scan(db_->Query("SELECT id FROM item WHERE name = ?", "missing")));
  EXPECT_TRUE(sqo::Scan(db_->Query("SELECT id FROM item WHERE name = ?", "a")));
  EXPECT_THROW(sqo::Scan(db_->Query("SELECT id, name FROM item WHERE name = ?", "a")), act::Error);
  std::string name;
  int qty = 0;
  EXPECT_TRUE(sqo::Scan(db_->Query("SELECT name, qty FROM item WHERE qty = ?", 7), name, qty));
  EXPECT_EQ(name, "a");
  EXPECT_EQ(qty, 7);
}

TEST_F(SqoDb, FailuresAreLoggedWithStatementAndArguments) {
  db_->Exec("INSERT INTO item (name) VALUES (?)", "dup");
  {
    act::testing::LogCapture capture;
    try {
      sqo::Exec(*db_, "INSERT INTO item (name, qty, memo) VALUES (?, ?, ?)", "dup", 3,
                sqo::Value::Secret("pw"));
      FAIL() << "duplicate accepted";
    } catch (const sqo::DbError& e) {
      EXPECT_EQ(e.Code(), 1062u);
      EXPECT_EQ(e.SqlState(), "23000");
      EXPECT_EQ(std::string(e.what()).rfind("Error 1062 (23000): Duplicate entry 'dup'", 0), 0u) << e.what();
      ASSERT_EQ(capture.Lines().size(), 5u);
      EXPECT_EQ(capture.Lines()[0], std::string("[sqo] ERR: ") + e.what());
    }
    const auto lines = capture.Lines();
    EXPECT_EQ(lines[1], "[sqo] SQL: INSERT INTO item (name, qty, memo) VALUES (?, ?, ?)");
    EXPECT_EQ(lines[2], "[sqo]   ARG0 (string): dup");
    EXPECT_EQ(lines[3], "[sqo]   ARG1 (int64): 3");
    EXPECT_EQ(lines[4], "[sqo]   ARG2 (string): ***");
  }
  struct Case {
    const char* name;
    std::function<void()> call;
    std::size_t lines;
  };
  const Case cases[] = {
      {"Query", [&] { sqo::Query(*db_, "SELECT nope FROM item WHERE id = ?", 1); }, 3},
      {"Query without arguments", [&] { sqo::Query(*db_, "SELEC 1"); }, 2},
      {"Prepare", [&] { sqo::Prepare(*db_, "SELECT * FROM missing_table WHERE id = ?"); }, 2},
      {"wrong argument count", [&] { sqo::Exec(*db_, "UPDATE item SET qty = ? WHERE id = ?", 1); }, 3},
      {"member without log", [&] { db_->Exec("SELEC 1"); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    act::testing::LogCapture capture;
    EXPECT_THROW(c.call(), act::Error);
    const auto lines = capture.Lines();
    EXPECT_EQ(lines.size(), c.lines);
    if (c.lines) {
      EXPECT_EQ(lines[0].rfind("[sqo] ERR: ", 0), 0u);
    }
  }
}

// A 20 MiB argument once wrote a 16 MB log file per request: logged values are clipped with their length.
TEST_F(SqoDb, HugeArgumentsAreClippedInTheLog) {
  const std::string huge(20 << 20, 's');
  act::testing::LogCapture capture;
  EXPECT_THROW(sqo::Query(*db_, "SELECT nope FROM item WHERE name = ?", huge), act::Error);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "[sqo]   ARG0 (string): " + std::string(1024, 's') + "... [clipped, 20971520 bytes in all]");
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size();
  EXPECT_LT(total, 4096u);
}

TEST_F(SqoDb, TransactionCommitsOnNormalExitThenRunsAfter) {
  int after = 0;
  {
    sqo::Tx tx = sqo::Begin(*db_);
    tx.After([&] { after = count("name = 'c'") == 1 ? 1 : -1; });  // sees the committed row
    tx.Exec("INSERT INTO item (name) VALUES (?)", "c");
    EXPECT_EQ(after, 0);
  }
  EXPECT_EQ(after, 1);
  EXPECT_EQ(count("name = 'c'"), 1);

  // Explicit completion with `after`; the guard does nothing more, and the transaction is closed.
  bool called = false;
  sqo::Tx tx = sqo::Begin(*db_);
  tx.Exec("INSERT INTO item (name) VALUES (?)", "d");
  tx.Done([&] { called = true; });
  EXPECT_TRUE(called);
  EXPECT_TRUE(tx.Finished());
  EXPECT_THROW(tx.Exec("SELECT 1"), act::Error);
  EXPECT_EQ(count("name = 'd'"), 1);
}

TEST_F(SqoDb, RaisedErrorRollsBackAndReachesTheCallerUnchanged) {
  bool after = false;
  try {
    sqo::Tx tx = sqo::Begin(*db_);
    tx.After([&] { after = true; });
    tx.Exec("INSERT INTO item (name) VALUES (?)", "gone");
    throw std::out_of_range("boom");
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_FALSE(after);
  EXPECT_EQ(count(), 0);
  // The connection went back to the pool usable, outside any transaction.
  db_->Exec("INSERT INTO item (name) VALUES (?)", "next");
  EXPECT_EQ(count(), 1);
}

TEST_F(SqoDb, InsertRowOwnsItsTransactionOnlyOnTheHandle) {
  std::int64_t a = sqo::InsertRow(*db_, "item", {{"name", "a"}, {"qty", 1}});
  std::int64_t b = sqo::InsertRow(*db_, "item", {{"name", "b"}, {"memo", nullptr}});
  EXPECT_GT(a, 0);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(count(), 2);  // committed: visible from other connections

  {
    sqo::Tx tx = sqo::Begin(*db_);
    std::int64_t c = sqo::InsertRow(tx, "item", {{"name", "c"}});
    EXPECT_EQ(c, b + 1);
    EXPECT_EQ(count("name = 'c'"), 0);  // not committed by InsertRow
    std::int64_t n = 0;
    sqo::Scan(tx.Query("SELECT COUNT(*) FROM item WHERE name = ?", "c"), n);
    EXPECT_EQ(n, 1);  // but there inside the transaction
    tx.Rollback();
  }
  EXPECT_EQ(count("name = 'c'"), 0);
  EXPECT_THROW(sqo::InsertRow(*db_, "item", {}), act::Error);
  EXPECT_THROW(sqo::InsertRow(*db_, "item", {{"name", "a"}}), sqo::DbError);  // duplicate, rolled back
  EXPECT_EQ(count(), 2);
}

TEST_F(SqoDb, InsertRowsWritesAllOrNothing) {
  // Records of one call may name different columns.
  EXPECT_EQ(sqo::InsertRows(*db_, "item", {{{"name", "a"}}, {{"name", "b"}, {"qty", 2}}, {{"name", "c"}}}),
            3);
  EXPECT_EQ(count(), 3);

  EXPECT_THROW(sqo::InsertRows(*db_, "item", {{{"name", "d"}}, {{"name", "a"}}}), sqo::DbError);
  EXPECT_EQ(count("name = 'd'"), 0);

  // REPLACE over an existing unique key reports delete and insert.
  EXPECT_EQ(sqo::ReplaceRows(*db_, "item", {{{"name", "b"}, {"qty", 5}}, {{"name", "e"}}}), 3);
  EXPECT_EQ(count("name = 'b' AND qty = 5"), 1);
  EXPECT_EQ(count(), 4);

  // Inside a caller's transaction nothing is committed on its own.
  {
    sqo::Tx tx = sqo::Begin(*db_);
    EXPECT_EQ(sqo::InsertRows(tx, "item", {{{"name", "f"}}}), 1);
    tx.Rollback();
  }
  EXPECT_EQ(count("name = 'f'"), 0);
}

TEST_F(SqoDb, PreparedStatementRunsManyTimesAndInsideTransactions) {
  sqo::Stmt ins = sqo::Prepare(*db_, "INSERT INTO item (name, qty) VALUES (?, ?)");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ins.Exec("p" + std::to_string(i), i).rows_affected, 1);
  sqo::Stmt sum = db_->Prepare("SELECT SUM(qty) FROM item WHERE qty >= ?");
  std::int64_t total = 0;
  sqo::Scan(sum.Query(0), total);
  EXPECT_EQ(total, 10);
  {
    sqo::Tx tx = sqo::Begin(*db_);
    sqo::Stmt upd = tx.Prepare("UPDATE item SET qty = qty + ? WHERE name = ?");
    EXPECT_EQ(upd.Exec(100, "p1").rows_affected, 1);
    EXPECT_EQ(upd.Exec(100, "none").rows_affected, 0);
  }
  sqo::Scan(sum.Query(0), total);
  EXPECT_EQ(total, 110);
}

TEST_F(SqoDb, OneStatementWithArgumentsOfChangingTypesAndSizes) {
  // The same prepared statement on the same connection, each call binding something else.
  sqo::DSN single = dsn_;
  single.Conn = sqo::ConnCtrl{.MaxOpen = 1, .MaxIdel = 1};
  auto db = single.Connect();
  const std::string longText(5000, 'x');
  struct Case {
    sqo::Value arg;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {7, "7"},
      {"short", "short"},
      {longText, longText},
      {"tiny", "tiny"},
      {nullptr, std::nullopt},
      {std::uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {-1, "-1"},
      {2.5, "2.5"},
      {*sqo::Time::Parse("2024-03-05T07:08:09Z"), "2024-03-05T15:08:09+08:00"},
      {"", ""},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.arg.Text().substr(0, 20));
      auto rows = db->Query("SELECT ? AS v", c.arg);
      ASSERT_TRUE(rows.Next());
      EXPECT_EQ(rows[0], c.want);
    }
  }
  EXPECT_EQ(db->GetStats().opened, 1);
}

TEST_F(SqoDb, PoolHonoursMaxOpenAndMaxIdle) {
  sqo::DSN limited = dsn_;
  limited.Conn = sqo::ConnCtrl{.MaxOpen = 2, .MaxIdel = 1};
  auto db = limited.Connect();
  // Tx is not movable; heap holders let the test end them in any order.
  struct Held {
    explicit Held(sqo::DB& db) : tx(sqo::Begin(db)) {}
    sqo::Tx tx;
  };
  auto first = std::make_unique<Held>(*db);
  auto second = std::make_unique<Held>(*db);
  EXPECT_EQ(db->GetStats().open, 2);

  // A third caller waits until one of the two is done.
  std::atomic<bool> ran{false};
  std::thread third([&] {
    db->Exec("INSERT INTO item (name) VALUES (?)", "third");
    ran = true;
  });
  while (db->GetStats().wait_count == 0) std::this_thread::yield();
  EXPECT_FALSE(ran);
  first->tx.Done();
  third.join();
  EXPECT_TRUE(ran);
  second->tx.Done();
  first.reset();
  second.reset();

  auto st = db->GetStats();
  EXPECT_LE(st.opened, 2);
  EXPECT_EQ(st.in_use, 0);
  EXPECT_EQ(st.idle, 1);  // the second returned connection was closed: max_idle 1
  EXPECT_GE(st.max_idle_closed, 1);
}

TEST_F(SqoDb, BusyLimitLetsABriefBurstThroughAndRefusesAStall) {
  sqo::DSN limited = dsn_;
  limited.Conn = sqo::ConnCtrl{.MaxOpen = 4};
  auto db = limited.Connect();
  db->SetMaxBusy(2);
  struct Held {
    explicit Held(sqo::DB& db) : tx(sqo::Begin(db)) {}
    sqo::Tx tx;
  };
  auto first = std::make_unique<Held>(*db);
  auto second = std::make_unique<Held>(*db);

  // A place frees within moments, as on a loaded but working server: the third caller gets in.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first->tx.Done();
    first.reset();
  });
  EXPECT_NO_THROW(db->Exec("INSERT INTO item (name) VALUES (?)", "burst"));
  release.join();
  EXPECT_EQ(db->GetStats().busy_refused, 0);

  // Nothing frees, as with a stalled server: the caller is refused, and soon.
  auto other = std::make_unique<Held>(*db);
  const auto t = std::chrono::steady_clock::now();
  EXPECT_THROW(db->Exec("INSERT INTO item (name) VALUES (?)", "stalled"), sqo::DbError);
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(3));
  EXPECT_EQ(db->GetStats().busy_refused, 1);
  other->tx.Done();
  second->tx.Done();
}

TEST_F(SqoDb, PoolDefaultsAndLifetime) {
  struct Held {
    explicit Held(sqo::DB& db) : tx(sqo::Begin(db)) {}
    sqo::Tx tx;
  };
  // Without a conn record: no limit on open connections, two kept idle.
  {
    std::vector<std::unique_ptr<Held>> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<Held>(*db_));
  }
  EXPECT_EQ(db_->GetStats().idle, 2);

  // max_idle 0 with a conn record: nothing is kept.
  sqo::DSN none = dsn_;
  none.Conn = sqo::ConnCtrl{};
  auto db0 = none.Connect();
  db0->Exec("SELECT 1");
  EXPECT_EQ(db0->GetStats().idle, 0);

  // A lifetime shorter than any use: every statement needs a new connection.
  sqo::DSN brief = dsn_;
  brief.Conn = sqo::ConnCtrl{.Lifetime = sqo::ParseDuration("1ns"), .MaxIdel = 5};
  auto db1 = brief.Connect();
  for (int i = 0; i < 3; ++i) db1->Exec("SELECT 1");
  auto st = db1->GetStats();
  EXPECT_EQ(st.opened, 3);
  EXPECT_EQ(st.idle, 0);
  EXPECT_EQ(st.max_lifetime_closed, 3);

  // An idle time shorter than any pause: an idle connection is never taken again.
  sqo::DSN restless = dsn_;
  restless.Conn = sqo::ConnCtrl{.MaxIdel = 5, .IdleTime = sqo::ParseDuration("1ns")};
  auto db2 = restless.Connect();
  for (int i = 0; i < 3; ++i) db2->Exec("SELECT 1");
  st = db2->GetStats();
  EXPECT_EQ(st.opened, 3);
  EXPECT_GE(st.max_idle_time_closed, 2);  // the cleaner may close the last one too
  EXPECT_LE(st.idle, 1);
}

TEST_F(SqoDb, KilledConnectionsAreReplaced) {
  auto admin = dsn_.Connect();
  // Kills a session and waits until the server has finished with it, so its socket is closed.
  auto kill = [&](std::int64_t id) {
    admin->Exec("KILL ?", id);
    while (sqo::Scan(admin->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE ID = ?", id)))
      std::this_thread::yield();
  };

  // An idle connection killed by the server is noticed before use: the next statements succeed.
  std::int64_t idleId = 0;
  sqo::Scan(db_->Query("SELECT CONNECTION_ID()"), idleId);
  ASSERT_EQ(db_->GetStats().idle, 1);
  kill(idleId);
  // Connections idle for less than a second are trusted without a look at their socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int i = 0; i < 3; ++i) {
    EXPECT_NO_THROW(db_->Exec("INSERT INTO item (name) VALUES (?)", "k" + std::to_string(i)));
  }
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(db_->GetStats().opened, 2);

  // A connection killed in the middle of a transaction fails that transaction only.
  try {
    sqo::Tx tx = sqo::Begin(*db_);
    std::int64_t id = 0;
    sqo::Scan(tx.Query("SELECT CONNECTION_ID()"), id);
    kill(id);
    tx.Exec("INSERT INTO item (name) VALUES (?)", "lost");
    FAIL() << "statement on a killed connection succeeded";
  } catch (const sqo::DbError&) {
  }
  EXPECT_EQ(count("name = 'lost'"), 0);
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(db_->GetStats().in_use, 0);
}

TEST_F(SqoDb, ConcurrentUse) {
  sqo::DSN limited = dsn_;
  limited.Conn = sqo::ConnCtrl{.MaxOpen = 4, .MaxIdel = 4};
  auto db = limited.Connect();
  db->Exec("INSERT INTO item (name, qty) VALUES (?, ?)", "counter", 0);
  sqo::Stmt bump = db->Prepare("UPDATE item SET qty = qty + 1 WHERE name = ?");
  constexpr int kThreads = 8, kRounds = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        try {
          switch (i % 3) {
            case 0:
              bump.Exec("counter");
              break;
            case 1: {
              sqo::Tx tx = sqo::Begin(*db);
              tx.Exec("UPDATE item SET qty = qty + 1 WHERE name = ?", "counter");
              sqo::InsertRow(tx, "item", {{"name", "t" + std::to_string(t) + "_" + std::to_string(i)}});
              break;
            }
            default: {
              std::int64_t q = -1;
              if (!sqo::Scan(db->Query("SELECT qty FROM item WHERE name = ?", "counter"), q) || q < 0)
                ++failures;
            }
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  std::int64_t q = 0;
  sqo::Scan(db->Query("SELECT qty FROM item WHERE name = ?", "counter"), q);
  EXPECT_EQ(q, kThreads * 2 * kRounds / 3);
  EXPECT_EQ(count("name LIKE 't%'"), kThreads * kRounds / 3);
  auto st = db->GetStats();
  EXPECT_LE(st.open, 4);
  EXPECT_EQ(st.in_use, 0);
}

}  // namespace

namespace retry {

// Each case: the codes the runs raise in turn (0: the run succeeds), the runs expected and the code that reaches
// the caller (0: none).
struct Case {
  const char* name;
  std::vector<unsigned> raises;
  int runs;
  unsigned reaches;
};

TEST(RetryOnDeadlock, RetriesOnlyADeadlockAndOnlyOnce) {
  const Case cases[] = {
      {"success", {0}, 1, 0},
      {"one deadlock", {sqo::kErrDeadlock, 0}, 2, 0},
      {"two deadlocks", {sqo::kErrDeadlock, sqo::kErrDeadlock, 0}, 2, sqo::kErrDeadlock},
      {"duplicate key", {1062, 0}, 1, 1062},
      {"deadlock then duplicate", {sqo::kErrDeadlock, 1062, 0}, 2, 1062},
      {"lock wait time-out", {1205, 0}, 1, 1205},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    unsigned reached = 0;
    int result = -1;
    try {
      result = sqo::RetryOnDeadlock([&] {
        const unsigned code = c.raises.at(runs++);
        if (code != 0) throw sqo::DbError(code, "40001", "refused");
        return 7;
      });
    } catch (const sqo::DbError& e) {
      reached = e.Code();
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(reached, c.reaches);
    EXPECT_EQ(result, c.reaches == 0 ? 7 : -1);
  }
}

// Seeding at start-up is idempotent, so a seed refused again and again by instances seeding beside it runs again up
// to a bound; another instance's row (a duplicate key) means the seed is done.
TEST(SeedOnce, RunsARefusedSeedAgainUpToItsBoundAndTakesADuplicateAsDone) {
  const std::vector<unsigned> refusedThrice(3, sqo::kErrDeadlock);
  const std::vector<unsigned> refusedAlways(sqo::kSeedRuns, sqo::kErrDeadlock);
  auto then = [](std::vector<unsigned> codes, unsigned last) {
    codes.push_back(last);
    return codes;
  };
  const Case cases[] = {
      {"success", {0}, 1, 0},
      {"refused three times, then seeded", then(refusedThrice, 0), 4, 0},
      {"refused at every run", then(refusedAlways, 0), sqo::kSeedRuns, sqo::kErrDeadlock},
      {"another instance seeded first", {sqo::kErrDuplicateKey, 0}, 1, 0},
      {"refused, then another instance's row", then(refusedThrice, sqo::kErrDuplicateKey), 4, 0},
      {"lock wait time-out", {1205, 0}, 1, 1205},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    unsigned reached = 0;
    try {
      sqo::SeedOnce([&] {
        const unsigned code = c.raises.at(runs++);
        if (code != 0) throw sqo::DbError(code, "40001", "refused");
      });
    } catch (const sqo::DbError& e) {
      reached = e.Code();
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(reached, c.reaches);
  }
}

}  // namespace retry

// Two transactions that take two rows in opposite orders: the server rolls one back as a whole, and run again it
// applies its change once, so both changes are there exactly once.
TEST_F(SqoDb, TheLoserOfARealDeadlockIsRolledBackAndRunOnceMore) {
  db_->Exec("INSERT INTO item (name, qty) VALUES ('a', 0), ('b', 0)");
  std::atomic<int> runs{0}, holding{0};
  auto work = [&](const char* first, const char* second, int add, bool waitsForBlock) {
    const bool firstRun = runs.fetch_add(1) < 2;
    sqo::Tx tx = sqo::Begin(*db_);
    tx.Exec("UPDATE item SET qty=qty+? WHERE name=?", add, first);
    if (firstRun) {
      holding.fetch_add(1);
      for (int i = 0; i < 30000 && holding.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (waitsForBlock) {
        // Closes the cycle only once the other transaction waits for this one's row.
        for (int i = 0; i < 30000; ++i) {
          std::int64_t waiting = 0;
          sqo::Scan(db_->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                               "'UPDATE item SET qty=qty+1 WHERE name=''b''%'"),
                    waiting);
          if (waiting > 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
    if (add == 1) {
      tx.Exec("UPDATE item SET qty=qty+1 WHERE name='b' /* second */");
    } else {
      tx.Exec("UPDATE item SET qty=qty+? WHERE name=?", add, second);
    }
  };
  std::exception_ptr errA, errB;
  std::thread a([&] {
    try {
      sqo::RetryOnDeadlock([&] { work("a", "b", 1, false); });
    } catch (...) {
      errA = std::current_exception();
    }
  });
  std::thread b([&] {
    try {
      sqo::RetryOnDeadlock([&] { work("b", "a", 100, true); });
    } catch (...) {
      errB = std::current_exception();
    }
  });
  a.join();
  b.join();
  EXPECT_FALSE(errA);
  EXPECT_FALSE(errB);
  EXPECT_EQ(runs.load(), 3);  // one of the two ran twice
  EXPECT_EQ(count("name = 'a' AND qty = 101"), 1);
  EXPECT_EQ(count("name = 'b' AND qty = 101"), 1);
}

namespace {

// A delete of a range that reaches the end of the table, left open, against an insert at the end from another
// session that gives up after a second: READ COMMITTED takes no gap lock there, the default level does; and
// the level asked for holds for that one transaction, not for the next one on the same pooled connection.
TEST_F(SqoDb, ReadCommittedHoldsNoGapAtTheEndAndForOneTransactionOnly) {
  sqo::DSN one = dsn_;
  one.Conn = sqo::ConnCtrl{.MaxOpen = 1, .MaxIdel = 1};
  auto db = one.Connect();
  auto other = dsn_.Connect();
  for (int i = 0; i < 20; ++i) db_->Exec("INSERT INTO item (name) VALUES (?)", "n" + std::to_string(i));
  int late = 0;
  auto insertAtTheEnd = [&] {
    return act::Catch([&] {
      sqo::Tx tx = sqo::Begin(*other);
      tx.Exec("SET SESSION innodb_lock_wait_timeout=1");
      tx.Exec("INSERT INTO item (name) VALUES (?)", "late" + std::to_string(++late));  // a name of its own
      tx.Done();
    });
  };
  struct Case {
    sqo::Isolation level;
    bool heldUp;
  } cases[] = {{sqo::Isolation::ReadCommitted, false},
               {sqo::Isolation::Default, true},
               {sqo::Isolation::ReadCommitted, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level == sqo::Isolation::ReadCommitted ? "read committed" : "default");
    sqo::Tx tx = sqo::Begin(*db, c.level);
    tx.Exec("DELETE FROM item WHERE id>=10 AND id<100000 AND qty IS NULL");
    auto err = insertAtTheEnd();
    EXPECT_EQ(err.has_value(), c.heldUp) << (err ? err->what() : "inserted");
    tx.Rollback();  // each case meets the same rows
  }
  EXPECT_EQ(count("name LIKE 'late%'"), 2);
}

}  // namespace
