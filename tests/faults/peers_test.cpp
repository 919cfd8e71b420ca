// The peers fail: the user-management and ERP stand-ins stop and come back, and the API-log collector is dead
// from the start. Requests that need a missing peer end promptly with a failure, requests that do not are
// served as usual, and the service recovers by itself when the peer is back.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "../e2e/harness.h"
#include "base/testing/loopback.h"
#include "faults.h"
#include "zep/testing/http_client.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;


Answer ask(const std::string& sn, unsigned short port = 0) {
  const Form f{{"sid", "1001"}, {"secret", kSecretA}, {"sn", sn}, {"operate", "ask"}, {"netid", "B:n1"}};
  return CallAt(port, "POST", "/api/device/active", f);
}

using PeerRestart = E2ETest;

TEST_F(PeerRestart, UserManagementAndErpStoppedAndRestarted) {
  addDevice("BS1-24A1-00001", {1001, "", "", 0});
  ASSERT_EQ(Call("GET", "/api/ui/rights", {{"t", kAdminToken}}).code(), 200);

  Stack::Get()->StopPeers();
  // The token check needs the user management: refused at once, not after the request limit.
  auto t = Clock::now();
  Answer rights = Call("GET", "/api/ui/rights", {{"t", kAdminToken}});
  EXPECT_EQ(rights.status, 200);
  EXPECT_NE(rights.code(), 200) << rights.raw;
  EXPECT_NE(rights.code(), 0) << "not the service's reply: " << rights.raw;
  EXPECT_LT(Clock::now() - t, 5s);

  // A first contact needs the ERP to know the buyer: a technical failure, which must not read as "no such
  // device", and no row is written.
  t = Clock::now();
  Answer first = ask("BS1-24A1-00002");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.code(), 500) << first.raw;
  EXPECT_LT(Clock::now() - t, 5s);
  EXPECT_FALSE(device("BS1-24A1-00002").has_value());

  // A device the service already knows needs neither peer.
  EXPECT_EQ(ask("BS1-24A1-00001").code(), 200);

  // Back with their starting data: the ERP has forgotten the service's login, so the client logs in again.
  Stack::Get()->StartPeers();
  if (HasFatalFailure()) return;
  t = Clock::now();
  EXPECT_EQ(Call("GET", "/api/ui/rights", {{"t", kAdminToken}}).code(), 200);
  Answer again = ask("BS1-24A1-00002");
  EXPECT_EQ(again.code(), 200) << again.raw;
  EXPECT_LT(Clock::now() - t, 5s) << "recovery waited";
  auto row = device("BS1-24A1-00002");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->distrib, 1001);
  ASSERT_TRUE(Stack::Get()->Alive()) << Stack::Get()->ServiceErrors();
}

using DeadCollector = E2ETest;

// The collector takes connections into its backlog and never answers, so the log's senders are held on it for
// the whole test: every request is answered all the same, and once what the log may hold is full (its queue
// and a batch per sender) records are dropped rather than waited for.
TEST_F(DeadCollector, RequestsAnswerAsWithoutTheLog) {
  addDevice("BS1-24A1-00001", {1001, "", "", 0});
  const base::testing::Loopback collector = base::testing::ListenLoopback(1, "stalled collector");
  const fs::path dir = fs::path(Stack::Get()->Dir()) / "dead-collector";
  const unsigned short port = zep::testing::FreePort();
  int pid = Stack::Get()->StartAnother(dir.string(), port,
                                       "api_log:\n  logger: 127.0.0.1:" + std::to_string(collector.port) +
                                           "\n  filter:\n    - {subj: path, expr: '/*', rate: 1}\n");
  ASSERT_TRUE(WaitUntilAnswering(port, pid)) << "the service with the API log did not start";

  // Far more sampled calls than the log holds.
  std::vector<std::thread> load;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    load.emplace_back([&] {
      for (int k = 0; k < 300; ++k) {
        if (ask("BS1-24A1-00001", port).code() != 200) ++failures;
      }
    });
  }
  for (auto& th : load) th.join();
  EXPECT_EQ(failures, 0);

  const double dropped = MetricValue(port, "apilog_records_dropped_total");
  ASSERT_GE(dropped, 0) << "the metrics page has no drop count";
  EXPECT_GT(dropped, 0) << "requests waited for room in the log";

  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << "the service ended";
  ::close(collector.fd);
  Stack::Stop(pid);
}

}  // namespace
