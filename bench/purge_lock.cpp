// The operation log's retention run on a large table while a writer adds records and a reader takes the
// console's first page, for scripts/bench scale and purge: the longest transaction of the run and what the
// other two waited, measured from their latencies during the run against a control: the same two loops for as
// long again once the run has ended, so that the machine's own stalls show beside the run's.
//
// usage: purge_lock HOST PORT USER PASS NAME KEEP_DAYS IDLE_SECONDS
//        purge_lock --setup HOST PORT USER PASS NAME     (creates the log's tables, as the service does)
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

// The bench's phases: before the run, the run, the control after it, and the end.
enum Phase : int { kBefore, kDuring, kControl, kStop };

// Latencies of one loop by the phase they fell in wholly (one that spans a change of phase is dropped).
struct Samples {
  std::mutex mu;
  std::vector<double> idle, during, control;
  void add(int began, int ended, double ms) {
    if (began != ended) return;
    std::lock_guard lock(mu);
    (began == kBefore ? idle : began == kDuring ? during : control).push_back(ms);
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
               p99 = at(s.during, 0.99), max = at(s.during, 1.0), c50 = at(s.control, 0.5),
               c99 = at(s.control, 0.99), cMax = at(s.control, 1.0);
  std::printf(
      "%s_count %zu %zu %zu\n%s_idle_p50 %.2f\n%s_idle_p100 %.2f\n%s_p50 %.2f\n%s_p99 %.2f\n%s_p100 %.2f\n",
      who, s.idle.size(), s.during.size(), s.control.size(), who, idle50, who, idleMax, who, p50, who, p99,
      who, max);
  std::printf("%s_control_p50 %.2f\n%s_control_p99 %.2f\n%s_control_p100 %.2f\n", who, c50, who, c99, who,
              cMax);
  // What the run made it wait beyond its usual time at worst, and beyond the worst the control saw.
  std::printf("%s_worst_wait %.2f\n%s_worst_over_control %.2f\n", who, max - idle50, who, max - cMax);
}

double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const bool setup = argc == 7 && std::string(argv[1]) == "--setup";
  if (argc != 8 && !setup) {
    std::fprintf(stderr,
                 "usage: purge_lock HOST PORT USER PASS NAME KEEP_DAYS IDLE_SECONDS\n"
                 "       purge_lock --setup HOST PORT USER PASS NAME\n");
    return 2;
  }
  char** arg = argv + (setup ? 2 : 1);
  const auto dsn = benchdb::Target(arg).As<sqo::DSN>();
  auto db = dsn.Connect();
  if (setup) {
    auto err = act::Catch([&] { vela::EnsureOpLogTables(*db, "oplog"); });
    if (err) {
      std::fprintf(stderr, "purge_lock: the tables could not be made: %s\n", err->what());
      return 1;
    }
    return 0;
  }
  const int keep = std::atoi(arg[5]);
  const int idleSecs = std::atoi(arg[6]);

  std::atomic<int> phase{kBefore};
  Samples writes, reads;
  // The writer: one record and its index row per transaction, as the console's operations write them, with an
  // action the old records have too (its tally rows are the ones the run also changes).
  std::jthread writer([&] {
    long n = 0;
    while (phase != kStop) {
      const int p = phase;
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
      writes.add(p, phase, since(t));
      ++n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The reader: the statements of the console's first page of the log, its total and the page.
  std::jthread reader([&] {
    while (phase != kStop) {
      const int p = phase;
      const auto t = Clock::now();
      std::int64_t total = 0;
      sqo::Scan(sqo::Query(*db, "SELECT IFNULL(SUM(n),0) FROM oplog_tally"), total);
      sqo::FetchRows(sqo::Query(*db, "SELECT * FROM oplog ORDER BY timestamp DESC, id DESC LIMIT 20 OFFSET 0"));
      reads.add(p, phase, since(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(idleSecs));
  phase = kDuring;
  vela::PurgeReport rep;
  const auto t = Clock::now();
  auto err = vela::PurgeOpLog(*db, "oplog", keep, &rep);
  const double ran = since(t);
  // The control: as long as the run, so that the worst of each has as many chances.
  phase = kControl;
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ran));
  phase = kStop;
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
