// The database work of one device "ask" without the service: the same four statements the activation handler
// runs (distributor check, device row, app secrets, takeover update), prepared once per connection, one
// connection per thread, for a fixed time. Prints "<operations per second> <p99 in ms>" so that scripts/bench
// can put it beside the service's rate for the same requests.
//
//   device_raw HOST PORT USER PASS DB THREADS SECONDS DEVICES SID SECRET
// Devices are named BENCH-000000 .. BENCH-<DEVICES-1> and must exist, owned by SID.
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCountDistributor = "SELECT COUNT(*) FROM distributor WHERE id=?";
constexpr const char* kReadDevice = "SELECT distrib,servicer,status FROM device WHERE serial=?";
constexpr const char* kAppSecrets =
    "SELECT t1.secret FROM def_app t1 INNER JOIN distrib_app t2 ON t2.appid=t1.prod WHERE t2.distrib=?";
constexpr const char* kAsk = "UPDATE device SET servicer=?,network=?,status=? WHERE serial=?";

struct Settings {
  std::string host, user, pass, db, sid, secret;
  unsigned port = 0;
  int threads = 0, seconds = 0, devices = 0;
};

[[noreturn]] void fail(const char* what, const char* why) {
  std::fprintf(stderr, "device_raw: %s: %s\n", what, why);
  std::exit(1);
}

// A text parameter or result column over a fixed buffer; the length is read (or written) at each execute.
MYSQL_BIND text(char* buf, unsigned long size, unsigned long& len) {
  MYSQL_BIND b{};
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = buf;
  b.buffer_length = size;
  b.length = &len;
  return b;
}

MYSQL_BIND integer(long long& v) {
  MYSQL_BIND b{};
  b.buffer_type = MYSQL_TYPE_LONGLONG;
  b.buffer = &v;
  return b;
}

// Prepares once and binds once: later executes read the bound buffers as they are then.
MYSQL_STMT* prepare(MYSQL* m, const char* sql, MYSQL_BIND* params, MYSQL_BIND* results) {
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (!st || mysql_stmt_prepare(st, sql, std::strlen(sql)) != 0) fail(sql, mysql_error(m));
  if (mysql_stmt_bind_param(st, params) != 0) fail("bind", mysql_stmt_error(st));
  if (results && mysql_stmt_bind_result(st, results) != 0) fail("bind result", mysql_stmt_error(st));
  return st;
}

// Executes and reads every row; returns the number of rows.
int run(MYSQL_STMT* st, bool hasRows) {
  if (mysql_stmt_execute(st) != 0) fail("execute", mysql_stmt_error(st));
  int rows = 0;
  if (hasRows) {
    while (true) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) fail("fetch", mysql_stmt_error(st));
      ++rows;
    }
    mysql_stmt_free_result(st);
  }
  return rows;
}

// One thread: its own connection and statements; records every operation's latency in microseconds.
void worker(const Settings& s, int index, Clock::time_point end, std::vector<std::uint32_t>& latencies) {
  MYSQL* m = mysql_init(nullptr);
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.pass.c_str(), s.db.c_str(), s.port, nullptr, 0))
    fail("connect", mysql_error(m));

  char sid[65], serial[32], netid[] = "B:bench", servicer[65], secret[65];
  unsigned long sidLen = std::min(s.sid.size(), sizeof sid), serialLen = 0, netLen = sizeof netid - 1;
  unsigned long servicerLen = 0, secretLen = 0;
  std::memcpy(sid, s.sid.data(), sidLen);
  long long n = 0, distrib = 0, status = 0, activating = 1;

  MYSQL_BIND countIn[] = {text(sid, sizeof sid, sidLen)}, countOut[] = {integer(n)};
  MYSQL_BIND readIn[] = {text(serial, sizeof serial, serialLen)};
  MYSQL_BIND readOut[] = {integer(distrib), text(servicer, sizeof servicer, servicerLen), integer(status)};
  MYSQL_BIND secretsIn[] = {integer(distrib)}, secretsOut[] = {text(secret, sizeof secret, secretLen)};
  MYSQL_BIND askIn[] = {text(sid, sizeof sid, sidLen), text(netid, sizeof netid, netLen), integer(activating),
                        text(serial, sizeof serial, serialLen)};
  MYSQL_STMT* count = prepare(m, kCountDistributor, countIn, countOut);
  MYSQL_STMT* read = prepare(m, kReadDevice, readIn, readOut);
  MYSQL_STMT* secrets = prepare(m, kAppSecrets, secretsIn, secretsOut);
  MYSQL_STMT* ask = prepare(m, kAsk, askIn, nullptr);

  for (int i = index;; i += s.threads) {
    const auto start = Clock::now();
    if (start >= end) break;
    serialLen = static_cast<unsigned long>(std::snprintf(serial, sizeof serial, "BENCH-%06d", i % s.devices));

    run(count, true);
    if (n == 0) fail("distributor", "missing");
    if (run(read, true) != 1) fail(serial, "no such device");
    if (run(secrets, true) == 0 ||
        std::string(secret, std::min<unsigned long>(secretLen, sizeof secret)) != s.secret) {
      fail(serial, "app secret not accepted");
    }
    run(ask, false);

    latencies.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
  }
  for (MYSQL_STMT* st : {count, read, secrets, ask}) mysql_stmt_close(st);
  mysql_close(m);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11) {
    std::fprintf(stderr, "usage: device_raw HOST PORT USER PASS DB THREADS SECONDS DEVICES SID SECRET\n");
    return 2;
  }
  Settings s;
  s.host = argv[1];
  s.port = static_cast<unsigned>(std::atoi(argv[2]));
  s.user = argv[3];
  s.pass = argv[4];
  s.db = argv[5];
  s.threads = std::max(1, std::atoi(argv[6]));
  s.seconds = std::max(1, std::atoi(argv[7]));
  s.devices = std::max(1, std::atoi(argv[8]));
  s.sid = argv[9];
  s.secret = argv[10];
  mysql_library_init(0, nullptr, nullptr);

  std::vector<std::vector<std::uint32_t>> latencies(s.threads);
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(s.seconds);
  for (int t = 0; t < s.threads; ++t) {
    threads.emplace_back([&, t] {
      mysql_thread_init();
      worker(s, t, end, latencies[t]);
      mysql_thread_end();
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<std::uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) fail("run", "no operation finished");
  std::sort(all.begin(), all.end());
  const double p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
  std::printf("%.0f %.3f\n", all.size() / elapsed, p99);
  mysql_library_end();
  return 0;
}
