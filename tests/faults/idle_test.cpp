// Ten thousand clients connect and send nothing. The service keeps them all and still answers the others
// about as fast as before they came: idle connections cost it neither workers nor a slower accept loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <vector>

#include "../e2e/harness.h"
#include "faults.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kIdle = 10000;

struct Timings {
  double median = 0, p90 = 0;
};

Timings measure(int n, const std::function<Answer()>& call) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    Answer a = call();
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    EXPECT_EQ(a.code(), 200) << a.raw;
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t[t.size() * 9 / 10]};
}

using IdleConnections = E2ETest;

TEST_F(IdleConnections, TenThousandHeldWhileTheServiceAnswers) {
  // This process needs a descriptor per connection too.
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  const rlim_t need = kIdle + 1000;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < need) {
    GTEST_SKIP() << "the open-files hard limit (" << rl.rlim_max << ") is below " << need;
  }
  if (rl.rlim_cur < need) {
    rl.rlim_cur = need;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }

  addDevice("BS1-24A1-00001", {1001, "", "", 0});
  auto version = [] { return Call("GET", "/api/version"); };
  auto ask = [] {
    return Call("POST", "/api/device/active",
                {{"sid", "1001"}, {"secret", kSecretA}, {"sn", "BS1-24A1-00001"}, {"operate", "ask"}, {"netid", "n"}});
  };
  const Timings baseVersion = measure(100, version), baseAsk = measure(100, ask);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(Stack::Get()->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> idle;
  idle.reserve(kIdle);
  const auto opening = Clock::now();
  for (int i = 0; i < kIdle; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << "socket " << i << ": " << std::strerror(errno);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      ::close(fd);
      for (int s : idle) ::close(s);
      FAIL() << "connection " << i << ": " << std::strerror(err);
    }
    idle.push_back(fd);
  }
  const double openSeconds = std::chrono::duration<double>(Clock::now() - opening).count();

  const Timings loadedVersion = measure(100, version), loadedAsk = measure(100, ask);

  // Still held by the service: a closed connection would read as end of file.
  std::vector<pollfd> fds;
  for (int fd : idle) fds.push_back({fd, POLLIN, 0});
  ASSERT_GE(::poll(fds.data(), fds.size(), 0), 0);
  const auto closed = std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; });
  for (int fd : idle) ::close(fd);

  EXPECT_EQ(closed, 0) << "idle connections the service dropped (opened in " << openSeconds << " s)";
  // Generous room for a machine shared with other work: a service that serves connections from a fixed set
  // of threads, or scans them all per request, misses it by far.
  auto within = [](double loaded, double base, double slack) { return loaded < 3 * base + slack; };
  EXPECT_TRUE(within(loadedVersion.median, baseVersion.median, 0.01))
      << "version median " << loadedVersion.median << " s against " << baseVersion.median << " s";
  EXPECT_TRUE(within(loadedVersion.p90, baseVersion.p90, 0.05))
      << "version p90 " << loadedVersion.p90 << " s against " << baseVersion.p90 << " s";
  EXPECT_TRUE(within(loadedAsk.median, baseAsk.median, 0.01))
      << "ask median " << loadedAsk.median << " s against " << baseAsk.median << " s";
  EXPECT_TRUE(within(loadedAsk.p90, baseAsk.p90, 0.05))
      << "ask p90 " << loadedAsk.p90 << " s against " << baseAsk.p90 << " s";
  ASSERT_TRUE(Stack::Get()->Alive()) << Stack::Get()->ServiceErrors();
  EXPECT_EQ(version().status, 200) << "after the idle connections closed";
}

}  // namespace
