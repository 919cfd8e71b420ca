// The database stops answering while the service runs. Once a request has met the silence, the others do not
// each wait for it again: requests that need the database fail at once with the standard failure reply while
// one at a time probes it, requests that need only texts answer from what the service holds without touching
// it, and all is well again soon after the database answers.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/harness.h"
#include "faults.h"
#include "zep/testing/http_client.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kFailure =
    "Request failed due to a technical issue. Please retry later or contact support.";
// The fail-fast spell of the fault tests' stack (its conn.fail_fast).
constexpr auto kSpell = 1s;

Answer ask(const std::string& sn) {
  return Call("POST", "/api/device/active",
              {{"sid", "1001"}, {"secret", kSecretA}, {"sn", sn}, {"operate", "ask"}, {"netid", "B:n1"}});
}

// A counter of the service's /metrics page.
double metric(const std::string& name) {
  zep::testing::Client c(Stack::Get()->Port());
  auto r = c.Do("GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  auto at = r.body.find("\n" + name + " ");
  if (at == std::string::npos) {
    ADD_FAILURE() << name << " not in /metrics";
    return -1;
  }
  return std::stod(r.body.substr(at + name.size() + 2));
}

// How many probes the pool may have sent in a stretch this long: one per spell, one under way at its start,
// one at its end.
std::size_t probesIn(Clock::duration d) {
  return static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d) / kSpell) + 2;
}

// Waits (the timeout only ends a failing run) until a request that needs the database succeeds.
bool recovered() {
  for (auto until = Clock::now() + 20s; Clock::now() < until;) {
    if (ask("BS1-24A1-00001").code() == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

template <typename F>
std::vector<Answer> together(int n, F call) {
  std::vector<std::future<Answer>> running;
  for (int i = 0; i < n; ++i)
    running.push_back(std::async(std::launch::async, [&call, i] { return call(i); }));
  std::vector<Answer> out;
  for (auto& f : running) {
    // Every request ends within the statement limits (connect 2 s, read 3 s); this only ends a failing run.
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "a request waited as long as the database was frozen";
      continue;
    }
    out.push_back(f.get());
  }
  return out;
}

using DatabaseDown = E2ETest;

TEST_F(DatabaseDown, IsNotWaitedForAgainOnceKnown) {
  faults::FreezableProxy* proxy = faults::DbProxy();
  ASSERT_NE(proxy, nullptr);
  ASSERT_TRUE(recovered());

  proxy->Freeze();
  // The first request to meet the frozen database waits out a limit and finds it does not answer.
  Answer first = ask("BS1-24A1-00001");
  EXPECT_EQ(first.code(), 500) << first.raw;
  EXPECT_EQ(first.mesg(), kFailure);

  // Staff requests whose texts were never read in this language (as in a fresh process) answer from the
  // built-in texts; before, each of their lookups waited the connect limit, at the same time.
  auto t = Clock::now();
  auto connects = proxy->Connections();
  for (const Answer& a : together(24, [](int) {
         return Call("GET", "/api/ui/rights", {{"t", kAdminToken}, {"lang", "zh-Hant"}});
       })) {
    EXPECT_EQ(a.code(), 200) << a.raw;
  }
  EXPECT_LE(proxy->Connections() - connects, probesIn(Clock::now() - t))
      << "text lookups went to the database known not to answer";

  // Requests that need the database fail with the standard reply, nearly all of them refused at once.
  t = Clock::now();
  connects = proxy->Connections();
  const double refused = metric("db_pool_fail_fast_total");
  const int kAsks = 24;
  for (const Answer& a :
       together(kAsks, [](int i) { return ask("BS1-24A1-0000" + std::to_string(1 + i % 5)); })) {
    EXPECT_EQ(a.code(), 500) << a.raw;
    EXPECT_EQ(a.mesg(), kFailure) << a.raw;
  }
  const std::size_t probes = probesIn(Clock::now() - t);
  EXPECT_LE(proxy->Connections() - connects, probes) << "more than one probe per spell";
  EXPECT_GE(metric("db_pool_fail_fast_total") - refused,
            static_cast<double>(kAsks) - static_cast<double>(probes))
      << "requests went on waiting for the database";

  proxy->Thaw();
  EXPECT_TRUE(recovered()) << "the service did not come back with the database";
  Answer rights = Call("GET", "/api/ui/rights", {{"t", kAdminToken}, {"lang", "zh-Hant"}});
  EXPECT_EQ(rights.code(), 200) << rights.raw;
  ASSERT_TRUE(Stack::Get()->Alive()) << Stack::Get()->ServiceErrors();
}

}  // namespace
