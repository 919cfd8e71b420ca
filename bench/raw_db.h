// The frame of the raw loops of scripts/bench (device_raw, fwupd_raw, updapp_raw): the work of one request
// without the service, straight on Connector/C with statements prepared once per connection, one connection per
// thread, for a fixed time. Each prints "<operations per second> <p99 in ms>" so that scripts/bench can put it
// beside the service's rate for the same requests.
#pragma once

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "db_args.h"

namespace rawdb {

using Clock = std::chrono::steady_clock;

using bench::Fail;

// A text parameter or column over a fixed buffer; the length is read (or written) at each execute.
struct Text {
  char buf[256] = {};
  unsigned long len = 0;
  void set(const std::string& s) {
    len = std::min<unsigned long>(s.size(), sizeof buf);
    std::memcpy(buf, s.data(), len);
  }
  std::string str() const { return std::string(buf, std::min<unsigned long>(len, sizeof buf)); }
  MYSQL_BIND bind() {
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buf;
    b.buffer_length = sizeof buf;
    b.length = &len;
    return b;
  }
};

inline MYSQL_BIND Integer(long long& v) {
  MYSQL_BIND b{};
  b.buffer_type = MYSQL_TYPE_LONGLONG;
  b.buffer = &v;
  return b;
}

// Prepares once and binds once: later executes read the bound buffers as they are then. results may be null
// for a statement without rows.
inline MYSQL_STMT* Prepare(MYSQL* m, const char* sql, MYSQL_BIND* params, MYSQL_BIND* results) {
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (!st || mysql_stmt_prepare(st, sql, std::strlen(sql)) != 0) Fail(sql, mysql_error(m));
  if (mysql_stmt_bind_param(st, params) != 0) Fail("bind", mysql_stmt_error(st));
  if (results && mysql_stmt_bind_result(st, results) != 0) Fail("bind result", mysql_stmt_error(st));
  return st;
}

// Executes and reads every row, calling each for every row read; returns the number of rows.
template <typename F>
int Run(MYSQL_STMT* st, F each) {
  if (mysql_stmt_execute(st) != 0) Fail("execute", mysql_stmt_error(st));
  if (mysql_stmt_field_count(st) == 0) return 0;
  int rows = 0;
  while (true) {
    const int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) Fail("fetch", mysql_stmt_error(st));
    ++rows;
    each();
  }
  mysql_stmt_free_result(st);
  return rows;
}

inline int Run(MYSQL_STMT* st) {
  return Run(st, [] {});
}

// Where the database is: the first five arguments of every raw loop.
using Target = benchdb::Target;

// One operation of a thread; i counts the thread's operations, spread over the threads (index, index + threads,
// ...).
using Operation = std::function<void(long i)>;
// Called once per thread with its open connection and its index: prepares what the thread needs and returns
// its operation.
using Setup = std::function<Operation(MYSQL* m, int index)>;

// Runs the operation on `threads` threads for `seconds` and prints the rate and the p99 latency.
inline void Measure(const Target& t, int threads, int seconds, const Setup& setup) {
  mysql_library_init(0, nullptr, nullptr);
  std::vector<std::vector<std::uint32_t>> latencies(threads);
  std::vector<std::thread> pool;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(seconds);
  for (int index = 0; index < threads; ++index) {
    pool.emplace_back([&, index] {
      mysql_thread_init();
      MYSQL* m = mysql_init(nullptr);
      unsigned proto = MYSQL_PROTOCOL_TCP;
      mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
      if (!mysql_real_connect(m, t.host.c_str(), t.user.c_str(), t.pass.c_str(), t.db.c_str(), t.port, nullptr, 0))
        Fail("connect", mysql_error(m));
      Operation op = setup(m, index);
      for (long i = index;; i += threads) {
        const auto start = Clock::now();
        if (start >= end) break;
        op(i);
        latencies[index].push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
      }
      op = nullptr;  // what the operation holds goes before its connection
      mysql_close(m);
      mysql_thread_end();
    });
  }
  for (auto& th : pool) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<std::uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) Fail("run", "no operation finished");
  std::sort(all.begin(), all.end());
  const double p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
  std::printf("%.0f %.3f\n", all.size() / elapsed, p99);
  mysql_library_end();
}

}  // namespace rawdb
