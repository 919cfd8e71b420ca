// The operation log's retention run on a large table while a writer adds records and a reader takes the
// console's first page, for scripts/bench scale: the longest transaction of the run and what the other two
// waited, measured from their latencies with and without the run beside them.
//
// usage: purge_lock HOST PORT USER PASS NAME KEEP_DAYS IDLE_SECONDS
// Prints lines "key value" (times in ms) that scripts/bench reads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db_args.h"
#include "sqo/sqo.h"
#include "vela/oplog.h"

namespace {

using Clock = std::chrono::steady_clock;

// Latencies of one loop, split by whether the retention run was going.
struct Samples {
  std::mutex mu;
  std::vector<double> idle, during;
  void add(bool purging, double ms) {
    std::lock_guard lock(mu);
    (purging ? during : idle).push_back(ms);
  }
};

double at(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void report(const char* who, Samples& s) {
  std::lock_guard lock(s.mu);
  const double idle50 = at(s.idle, 0.5), idleMax = at(s.idle, 1.0), p50 = at(s.during, 0.5),
               p99 = at(s.during, 0.99), max = at(s.during, 1.0);
  std::printf("%s_count %zu %zu\n%s_idle_p50 %.2f\n%s_idle_p100 %.2f\n%s_p50 %.2f\n%s_p99 %.2f\n%s_p100 %.2f\n", who,
              s.idle.size(), s.during.size(), who, idle50, who, idleMax, who, p50, who, p99, who, max);
  // What the run made it wait beyond its usual time at worst.
  std::printf("%s_worst_wait %.2f\n", who, max - idle50);
}

double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: purge_lock HOST PORT USER PASS NAME KEEP_DAYS IDLE_SECONDS\n");
    return 2;
  }
  const auto dsn = benchdb::Target(argv + 1).As<sqo::DSN>();
  const int keep = std::atoi(argv[6]);
  const int idleSecs = std::atoi(argv[7]);
  auto db = dsn.Connect();

  std::atomic<bool> purging{false}, stop{false};
  Samples writes, reads;
  // The writer: one record and its index row per transaction, as the console's operations write them, with an
  // action the old records have too (its tally rows are the ones the run also changes).
  std::jthread writer([&] {
    long n = 0;
    while (!stop) {
      const bool p = purging;
      const auto t = Clock::now();
      {
        sqo::Tx tx = sqo::Begin(*db);
        const std::int64_t id = sqo::LastInsertId(sqo::Exec(
            tx,
            "INSERT INTO oplog (oper_id, oper_name, action, cli_addr, props, timestamp) VALUES (?,?,?,?,?,?)", 1,
            "bench", "user_mgr", "10.0.0.2", "{\"result\":\"success\",\"target\":\"XSBENCH\"}",
            std::int64_t{1800000000000} + n));
        sqo::Exec(tx, "INSERT INTO oplog_idx (oplog_id, idx) VALUES (?,?)", id, "XSBENCH");
        tx.Done();
      }
      writes.add(p && purging, since(t));
      ++n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The reader: the statements of the console's first page of the log, its total and the page.
  std::jthread reader([&] {
    while (!stop) {
      const bool p = purging;
      const auto t = Clock::now();
      std::int64_t total = 0;
      sqo::Scan(sqo::Query(*db, "SELECT IFNULL(SUM(n),0) FROM oplog_tally"), total);
      sqo::FetchRows(sqo::Query(*db, "SELECT * FROM oplog ORDER BY timestamp DESC, id DESC LIMIT 20 OFFSET 0"));
      reads.add(p && purging, since(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(idleSecs));
  purging = true;
  vela::PurgeReport rep;
  const auto t = Clock::now();
  auto err = vela::PurgeOpLog(*db, "oplog", keep, &rep);
  const double ran = since(t);
  purging = false;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  writer.join();
  reader.join();
  if (err) {
    std::fprintf(stderr, "purge_lock: the run failed: %s\n", err->what());
    return 1;
  }
  std::printf("run_ms %.0f\nremoved %lld\nbatches %lld\nlongest_batch %.2f\nswept %lld\nlongest_sweep %.2f\n", ran,
              static_cast<long long>(rep.removed), static_cast<long long>(rep.batches),
              rep.longestBatch.count() / 1000.0, static_cast<long long>(rep.swept),
              rep.longestSweep.count() / 1000.0);
  report("writer", writes);
  report("reader", reads);
  return 0;
}
