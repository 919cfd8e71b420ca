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

MYSQL_BIND text(const std::string& s, unsigned long& len) {
  MYSQL_BIND b{};
  len = s.size();
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = const_cast<char*>(s.data());
  b.buffer_length = len;
  b.length = &len;
  return b;
}

MYSQL_BIND integer(long long& v) {
  MYSQL_BIND b{};
  b.buffer_type = MYSQL_TYPE_LONGLONG;
  b.buffer = &v;
  return b;
}

MYSQL_STMT* prepare(MYSQL* m, const char* sql) {
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (!st || mysql_stmt_prepare(st, sql, std::strlen(sql)) != 0) fail(sql, mysql_error(m));
  return st;
}

void run(MYSQL_STMT* st, MYSQL_BIND* params, MYSQL_BIND* results, int& rows) {
  if (mysql_stmt_bind_param(st, params) != 0) fail("bind", mysql_stmt_error(st));
  if (results && mysql_stmt_bind_result(st, results) != 0) fail("bind result", mysql_stmt_error(st));
  if (mysql_stmt_execute(st) != 0) fail("execute", mysql_stmt_error(st));
  rows = 0;
  if (results) {
    while (true) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) fail("fetch", mysql_stmt_error(st));
      ++rows;
    }
    mysql_stmt_free_result(st);
  }
}

// One thread: its own connection and statements; records every operation's latency in microseconds.
void worker(const Settings& s, int index, Clock::time_point end, std::vector<std::uint32_t>& latencies) {
  MYSQL* m = mysql_init(nullptr);
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.pass.c_str(), s.db.c_str(), s.port, nullptr, 0))
    fail("connect", mysql_error(m));
  MYSQL_STMT* count = prepare(m, kCountDistributor);
  MYSQL_STMT* read = prepare(m, kReadDevice);
  MYSQL_STMT* secrets = prepare(m, kAppSecrets);
  MYSQL_STMT* ask = prepare(m, kAsk);

  const std::string netid = "B:bench";
  char serial[32];
  long long n = 0, distrib = 0, status = 0, activating = 1;
  char servicer[65], secret[65];
  unsigned long servicerLen = 0, secretLen = 0, sidLen = 0, serialLen = 0, netLen = 0;
  int rows = 0;
  for (int i = index;; i += s.threads) {
    const auto start = Clock::now();
    if (start >= end) break;
    std::snprintf(serial, sizeof serial, "BENCH-%06d", i % s.devices);
    const std::string sn = serial;

    MYSQL_BIND p1[] = {text(s.sid, sidLen)};
    MYSQL_BIND r1[] = {integer(n)};
    run(count, p1, r1, rows);
    if (n == 0) fail("distributor", "missing");

    MYSQL_BIND p2[] = {text(sn, serialLen)};
    MYSQL_BIND r2[3] = {integer(distrib), {}, integer(status)};
    r2[1].buffer_type = MYSQL_TYPE_STRING;
    r2[1].buffer = servicer;
    r2[1].buffer_length = sizeof servicer;
    r2[1].length = &servicerLen;
    run(read, p2, r2, rows);
    if (rows != 1) fail(serial, "no such device");

    MYSQL_BIND p3[] = {integer(distrib)};
    MYSQL_BIND r3[1] = {};
    r3[0].buffer_type = MYSQL_TYPE_STRING;
    r3[0].buffer = secret;
    r3[0].buffer_length = sizeof secret;
    r3[0].length = &secretLen;
    run(secrets, p3, r3, rows);
    if (rows == 0 || std::string(secret, std::min<unsigned long>(secretLen, sizeof secret)) != s.secret)
      fail(serial, "app secret not accepted");

    MYSQL_BIND p4[] = {text(s.sid, sidLen), text(netid, netLen), integer(activating), text(sn, serialLen)};
    run(ask, p4, nullptr, rows);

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
