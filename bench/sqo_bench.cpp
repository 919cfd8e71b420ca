// Single-row primary-key reads from 8 threads: through sqo (one statement prepared once, pooled connections,
// rows read into column texts and scanned) against a minimal Connector/C loop (one connection and one
// prepared statement per thread, results bound straight into native buffers). Both run in the same process
// against the private MariaDB named by TOLVA_TEST_DB_* (scripts/db start; source var/db/env).
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sqo/sqo.h"

namespace {

constexpr int kRows = 1000;
constexpr int kThreads = 8;
constexpr char kSelect[] = "SELECT id, name, qty FROM bench_kv WHERE id = ?";

sqo::DSN gDsn;
std::shared_ptr<sqo::DB> gDb;
std::optional<sqo::Stmt> gStmt;

// Walks the keys in a stride so that neighbouring reads do not hit the same row.
inline long long nextKey(long long& k) {
  k = (k + 7919) % kRows;
  return k + 1;
}

void BM_RawConnectorC(benchmark::State& state) {
  MYSQL* m = mysql_init(nullptr);
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  if (!mysql_real_connect(m, gDsn.Host.c_str(), gDsn.User.c_str(), gDsn.Pass.c_str(), gDsn.Name.c_str(),
                          static_cast<unsigned>(gDsn.Port), nullptr, 0)) {
    state.SkipWithError(mysql_error(m));
    mysql_close(m);
    return;
  }
  MYSQL_STMT* st = mysql_stmt_init(m);
  mysql_stmt_prepare(st, kSelect, sizeof kSelect - 1);

  long long key = 0, id = 0, qty = 0;
  char name[65];
  unsigned long nameLen = 0;
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  param.buffer = &key;
  mysql_stmt_bind_param(st, &param);
  MYSQL_BIND res[3]{};
  res[0].buffer_type = MYSQL_TYPE_LONGLONG;
  res[0].buffer = &id;
  res[1].buffer_type = MYSQL_TYPE_STRING;
  res[1].buffer = name;
  res[1].buffer_length = sizeof name;
  res[1].length = &nameLen;
  res[2].buffer_type = MYSQL_TYPE_LONGLONG;
  res[2].buffer = &qty;
  mysql_stmt_bind_result(st, res);

  long long k = state.thread_index() * 131;
  for (auto _ : state) {
    key = nextKey(k);
    if (mysql_stmt_execute(st) != 0) {
      state.SkipWithError(mysql_stmt_error(st));
      break;
    }
    int rows = 0;
    while (mysql_stmt_fetch(st) == 0) ++rows;
    if (rows != 1 || id != key) {
      state.SkipWithError("wrong row");
      break;
    }
    benchmark::DoNotOptimize(qty);
  }
  state.SetItemsProcessed(state.iterations());
  mysql_stmt_close(st);
  mysql_close(m);
}

void BM_Sqo(benchmark::State& state) {
  long long k = state.thread_index() * 131;
  std::int64_t id = 0, qty = 0;
  std::string name;
  for (auto _ : state) {
    long long key = nextKey(k);
    if (!sqo::Scan(gStmt->Query(key), id, name, qty) || id != key) {
      state.SkipWithError("wrong row");
      break;
    }
    benchmark::DoNotOptimize(qty);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawConnectorC)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_Sqo)->Threads(1)->Threads(kThreads)->UseRealTime();

bool setUp() {
  const char* port = std::getenv("TOLVA_TEST_DB_PORT");
  const char* user = std::getenv("TOLVA_TEST_DB_USER");
  const char* pass = std::getenv("TOLVA_TEST_DB_PASSWORD");
  if (!port || !user) {
    std::fprintf(stderr, "sqo_bench: TOLVA_TEST_DB_* not set (scripts/db start && source var/db/env)\n");
    return false;
  }
  sqo::DSN admin{.Host = "127.0.0.1", .Port = std::atoi(port), .User = user, .Pass = pass ? pass : ""};
  auto db = admin.Connect();
  db->Exec("CREATE DATABASE IF NOT EXISTS tolva_bench_sqo");
  gDsn = admin;
  gDsn.Name = "tolva_bench_sqo";
  gDsn.Conn = sqo::ConnCtrl{.MaxIdel = kThreads};
  gDb = gDsn.Connect();
  gDb->Exec("DROP TABLE IF EXISTS bench_kv");
  gDb->Exec("CREATE TABLE bench_kv (id INT PRIMARY KEY, name VARCHAR(64) NOT NULL, qty INT NOT NULL)");
  std::vector<sqo::Fields> rows;
  for (int i = 1; i <= kRows; ++i)
    rows.push_back({{"id", i}, {"name", "item-" + std::to_string(i)}, {"qty", i * 3}});
  sqo::InsertRows(*gDb, "bench_kv", rows);
  gStmt = gDb->Prepare(kSelect);
  // Warm the pool: every connection the benchmark will use exists and has the statement prepared.
  std::vector<std::thread> warm;
  for (int t = 0; t < kThreads; ++t) {
    warm.emplace_back([] {
      std::int64_t id, qty;
      std::string name;
      for (int i = 1; i <= 200; ++i) sqo::Scan(gStmt->Query(i), id, name, qty);
    });
  }
  for (auto& th : warm) th.join();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    if (!setUp()) return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sqo_bench: %s\n", e.what());
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gDb->Exec("DROP DATABASE IF EXISTS tolva_bench_sqo");
  gStmt.reset();
  gDb.reset();
  return 0;
}
