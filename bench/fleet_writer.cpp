// The fleet recorder's writer at full load: batches of checks handed to the table sink back to back, as the
// writer thread does when its queue never runs dry. First every device is seen once (rows made), then devices
// check in again a second later (updates taken and counted; the stored last-seen time is fresh enough to
// keep), then the same devices an hour later, as a fleet that checks hourly does (the last-seen time written
// with every check). Prints "first_sight_per_s repeat_per_s hour_later_per_s"; on stderr, for each repeated
// pass, where its batches spent their time and the buffer pool's misses during them.
//   fleet_writer HOST PORT USER PASS NAME DEVICES REPEATS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db_args.h"
#include "fwmgr/fwmgr.h"
#include "fwmgr/internal/fleet.h"
#include "fwmgr/internal/state.h"
#include "sqo/dsn.h"
#include "sqo/sqo.h"

namespace {

using fwmgr::internal::CheckRecord;
using Clock = std::chrono::steady_clock;

constexpr int kVersions = 5;  // 800.1.0 .. 800.5.0, the last one offered to the others
constexpr std::size_t kBatch = 1000;

std::string version(int v) {
  return "800." + std::to_string(v) + ".0";
}

CheckRecord record(long i, int runs, fwmgr::internal::Instant at) {
  char sn[32];
  std::snprintf(sn, sizeof sn, "BF-2401-%07ld", i);
  CheckRecord r;
  r.serial = sn;
  r.model = "BF";
  r.reported = {{"mcu", "0." + std::to_string(runs) + ".0"}, {"rom", version(runs)}, {"app", version(runs)}};
  r.full = version(runs);
  r.target = version(kVersions);
  if (runs != kVersions) r.offered = version(kVersions);
  r.at = at;
  return r;
}

// The server's buffer-pool counters: pages read from disk, and reads asked of the pool.
std::pair<long long, long long> poolReads(sqo::DB& db) {
  long long disk = 0, asked = 0;
  sqo::FetchRow(sqo::Query(db, "SHOW GLOBAL STATUS LIKE 'Innodb_buffer_pool_read%'"),
                [&](const sqo::Record& r) {
                  const std::string name = r.Str("Variable_name");
                  if (name == "Innodb_buffer_pool_reads") disk = std::atoll(r.Str("Value").c_str());
                  if (name == "Innodb_buffer_pool_read_requests") asked = std::atoll(r.Str("Value").c_str());
                  return true;
                });
  return {disk, asked};
}

void printTimes(const fwmgr::internal::SinkTimes& t, std::pair<long long, long long> before,
                std::pair<long long, long long> after) {
  const double n = t.batches ? static_cast<double>(t.batches) : 1;
  const auto ms = [&](std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count() / n;
  };
  std::fprintf(stderr,
               "per batch (ms): total %.2f = lookup %.2f, read %.2f, owner %.2f, devices %.2f, tallies %.2f, "
               "commit %.2f, readback %.2f; rows read %.0f, written %.0f per batch\n",
               ms(t.total), ms(t.lookup), ms(t.read), ms(t.owner), ms(t.devices), ms(t.tallies), ms(t.commit),
               ms(t.readback), static_cast<double>(t.rowsRead) / n, static_cast<double>(t.rowsWritten) / n);
  const long long disk = after.first - before.first, asked = after.second - before.second;
  std::fprintf(stderr,
               "buffer pool: %lld pages read from disk of %lld asked (hit rate %.4f), %.1f per batch\n", disk,
               asked, asked ? 1.0 - static_cast<double>(disk) / static_cast<double>(asked) : 1.0,
               static_cast<double>(disk) / n);
}

// Hands the records to the sink in batches; records per second.
double pass(const fwmgr::internal::FleetRecorder::Sink& sink, long count,
            const std::function<CheckRecord(long)>& make) {
  const auto start = Clock::now();
  std::vector<CheckRecord> batch;
  for (long i = 0; i < count; ++i) {
    batch.push_back(make(i));
    if (batch.size() == kBatch || i + 1 == count) {
      sink(batch);
      batch.clear();
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(count) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: fleet_writer HOST PORT USER PASS NAME DEVICES REPEATS\n");
    return 2;
  }
  const auto dsn = benchdb::Target(argv + 1).As<sqo::DSN>();
  const long devices = std::atol(argv[6]), repeats = std::atol(argv[7]);

  fwmgr::Options opts;
  opts.Licmgr = "http://127.0.0.1:9";  // never reached within the run: the first pass waits two seconds
  opts.SyncEvery = 86400;
  opts.Record = false;  // the sink below is driven directly, without the module's own writer thread
  fwmgr::Deps deps;
  deps.db = dsn.Connect();
  fwmgr::Module module(deps, opts);  // makes the tables
  fwmgr::internal::State state;      // the default table names, as the module above uses them
  state.deps = deps;
  fwmgr::internal::SinkTimes times;
  const auto sink = fwmgr::internal::FleetTableSink(state, std::chrono::hours(6), &times);

  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // One device in ten was last seen 60 days ago, so that the not-seen count has rows to count.
  const double first = pass(sink, devices, [&](long i) {
    return record(i + 1, static_cast<int>(i % kVersions) + 1, i % 10 == 0 ? now - std::chrono::hours(24 * 60) : now);
  });
  // Devices check again in a stride order (one batch never holds a serial twice); those offered the newest
  // version now run it, in the fraction of the devices whose number ends in 1.
  const long stride = 7919;
  const auto repeat = [&](std::chrono::seconds after) {
    times = {};
    const auto poolBefore = poolReads(*deps.db);
    const double rate = pass(sink, repeats, [&](long i) {
      const long n = (i * stride) % devices + 1;
      int runs = static_cast<int>((n - 1) % kVersions) + 1;
      if (n % 10 == 1) runs = kVersions;
      return record(n, runs, now + after);
    });
    std::fprintf(stderr, "checks again %llds later: ", static_cast<long long>(after.count()));
    printTimes(times, poolBefore, poolReads(*deps.db));
    return rate;
  };
  const double again = repeat(std::chrono::seconds(1));
  const double later = repeat(std::chrono::hours(1));
  std::printf("%.0f %.0f %.0f\n", first, again, later);
  return 0;
}
