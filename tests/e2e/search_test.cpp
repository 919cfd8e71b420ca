// The device list's serial search with the database stalled behind a proxy: the searches over the bound are
// turned away at once with a message, and lists without a search still run.
#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "../faults/proxied_stack.h"
#include "base/testing/eventually.h"
#include "harness.h"
#include "sqo/testing/test_db.h"
#include "zep/testing/http_client.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

faults::FreezableProxy* gProxy = nullptr;

double inUse(unsigned short port) {
  auto page = zep::testing::Client(port).Do("GET", "/metrics").body;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("db_pool_in_use_connections ", 0) == 0) return std::stod(line.substr(line.find(' ') + 1));
  }
  return -1;
}

using Search = E2ETest;

TEST_F(Search, SearchesOverTheBoundAreTurnedAwayAtOnce) {
  ASSERT_TRUE(gProxy);
  addDevice("BS1-24A1-00001", {1001, "", "", 0});
  const Form search{{"t", kAdminToken}, {"sn", "24a1"}};
  ASSERT_EQ(Call("GET", "/api/ui/device", search).data().at("total"),
            1);  // what the list learns of its database
  const unsigned short port = Stack::Get()->Port();
  const double idle = inUse(port);

  gProxy->Freeze();
  // Two searches wait on the stalled database, each holding its connection.
  std::vector<std::future<Answer>> held;
  for (int i = 0; i < 2; ++i)
    held.push_back(std::async(std::launch::async, [&] { return Call("GET", "/api/ui/device", search); }));
  base::testing::Eventually([&] { return inUse(port) >= idle + 2; }, 10s, 20ms);
  ASSERT_GE(inUse(port), idle + 2) << "the two searches did not reach the database";

  Answer third = Call("GET", "/api/ui/device", search);
  EXPECT_EQ(third.code(), 503) << third.raw;
  EXPECT_EQ(third.mesg(), "同时进行的序列号搜索过多，请稍后再试");
  gProxy->Thaw();
  for (auto& f : held) {
    Answer a = f.get();
    // Each ends with the database: answered, or failed by the read time-out while frozen; never turned away.
    EXPECT_NE(a.code(), 503) << a.raw;
  }
  // Their places are free again.
  EXPECT_EQ(Call("GET", "/api/ui/device", search).data().at("total"), 1);
}

}  // namespace

int main(int argc, char** argv) {
  return faults::RunBehindProxy(argc, argv, gProxy);
}
