// The pool across a restart of the MariaDB server, on a throw-away server of its own so that the shared
// test server is never disturbed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "sqo/sqo.h"
#include "sqo/testing/test_db.h"

namespace {

// A server made by `scripts/db scratch-start DIR`; starting it again reuses its data and its port.
class ScratchServer {
 public:
  ScratchServer() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqo-restart-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~ScratchServer() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int Start() { return std::atoi(run("scratch-start").c_str()); }
  void Stop() { run("scratch-stop"); }

 private:
  std::string run(const char* what) {
    std::string cmd = std::string(TOLVA_SOURCE_DIR "/scripts/db ") + what + " '" + dir_ + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + cmd);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    int status = pclose(p);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error(cmd + " failed");
    return out;
  }
  std::string dir_;
};

struct Held {
  explicit Held(sqo::DB& db) : tx(sqo::Begin(db)) {}
  sqo::Tx tx;
};

std::int64_t hits(sqo::DB& db, const char* who) {
  std::int64_t n = -1;
  sqo::Scan(db.Query("SELECT COUNT(*) FROM hits WHERE who = ?", who), n);
  return n;
}

TEST(PoolRestart, FailsDuringTheOutageAndRecoversAfterIt) {
  if (!sqo::testing::ServerDsn()) GTEST_SKIP() << "TOLVA_TEST_DB_* not set (scripts/db start)";
  ScratchServer server;
  int port = server.Start();
  ASSERT_GT(port, 0);

  sqo::DSN dsn{.Host = "127.0.0.1",
               .Port = port,
               .User = "scratch",
               .Name = "scratch",
               // A spell of refusals that ends at once: the first statement after the restart probes the
               // server, and must find it back.
               .Conn = sqo::ConnCtrl{.MaxOpen = 8, .MaxIdel = 4, .FailFast = std::chrono::nanoseconds(1)}};
  auto db = dsn.Connect();
  db->Exec(
      "CREATE TABLE IF NOT EXISTS hits (id BIGINT AUTO_INCREMENT PRIMARY KEY, who VARCHAR(32) NOT NULL)");
  const char* kHit = "INSERT INTO hits (who) VALUES (?)";
  sqo::Stmt hit = db->Prepare(kHit);
  {
    // Four idle connections, each with the statement prepared, all of which the restart will kill.
    std::vector<std::unique_ptr<Held>> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<Held>(*db));
      held.back()->tx.Prepare(kHit).Exec("before");
    }
  }
  ASSERT_EQ(db->GetStats().idle, 4);
  auto open = std::make_unique<Held>(*db);  // a transaction that spans the restart
  open->tx.Exec(kHit, "spanning");

  server.Stop();
  EXPECT_THROW(db->Exec("SELECT 1"), sqo::DbError);
  EXPECT_THROW(hit.Exec("during"), sqo::DbError);
  EXPECT_THROW(sqo::Begin(*db), sqo::DbError);
  EXPECT_THROW(open->tx.Exec(kHit, "during"), sqo::DbError);
  EXPECT_THROW(open->tx.Done(), sqo::DbError);  // the commit cannot happen
  open.reset();
  auto during = db->GetStats();
  EXPECT_EQ(during.in_use, 0);
  EXPECT_EQ(during.idle, 0);

  ASSERT_EQ(server.Start(), port);
  // Every request after the restart succeeds at the first try.
  for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(hit.Exec("after"));
  EXPECT_NO_THROW({
    sqo::Tx tx = sqo::Begin(*db);
    sqo::InsertRow(tx, "hits", {{"who", "after"}});
  });
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        try {
          hit.Exec("threads");
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(hits(*db, "before"), 4);
  EXPECT_EQ(hits(*db, "spanning"), 0);  // never committed
  EXPECT_EQ(hits(*db, "during"), 0);
  EXPECT_EQ(hits(*db, "after"), 6);
  EXPECT_EQ(hits(*db, "threads"), 40);
  EXPECT_LE(db->GetStats().open, 8);
}

}  // namespace
