// The database goes away under load, as in a restart: every open connection is reset and new ones are
// refused for a few seconds, then it is back. Requests that need it end with the standard failure reply
// meanwhile, none hangs, requests that do not need it are served, and the service works again once it is
// back, without being restarted itself.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../e2e/harness.h"
#include "faults.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kFailure = "Request failed due to a technical issue. Please retry later or contact support.";

struct Outcome {
  Clock::time_point start, end;
  Answer answer;
};

using DatabaseRestart = E2ETest;

TEST_F(DatabaseRestart, RequestsFailWithTheStandardReplyThenRecover) {
  ASSERT_NE(faults::DbProxy(), nullptr);
  const std::vector<std::string> serials = {"BS1-24A1-00001", "BS1-24A1-00002", "BS1-24A1-00003"};
  for (const auto& sn : serials) {
    addDevice(sn, {1001, "", "", 0});
  }
  auto ask = [](const std::string& sn) {
    return Call("POST", "/api/device/active",
                {{"sid", "1001"}, {"secret", kSecretA}, {"sn", sn}, {"operate", "ask"}, {"netid", "B:n1"}});
  };
  ASSERT_EQ(ask(serials[0]).code(), 200);

  // Eight clients keep asking, one request after the other, through the whole outage.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Outcome> outcomes;
  // One request, timed and kept.
  auto askAndKeep = [&](int i) {
    Outcome o;
    o.start = Clock::now();
    o.answer = ask(serials[i % serials.size()]);
    o.end = Clock::now();
    std::lock_guard lock(mu);
    outcomes.push_back(std::move(o));
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      while (!stop) askAndKeep(i);
    });
  }
  std::this_thread::sleep_for(1s);
  const auto cut = Clock::now();
  faults::DbProxy()->Cut();
  // Requests that arrive while the database is away, beside the clients caught in the middle.
  std::vector<std::thread> late;
  for (int i = 0; i < 8; ++i) {
    late.emplace_back([&, i] {
      std::this_thread::sleep_for(500ms + i * 100ms);
      askAndKeep(i);
    });
  }
  // Meanwhile the version, which needs no database, answers at once.
  for (int i = 0; i < 12; ++i) {
    auto t = Clock::now();
    EXPECT_EQ(Call("GET", "/api/version").status, 200);
    EXPECT_LT(Clock::now() - t, 2s) << "the version waited for the database";
    std::this_thread::sleep_for(500ms);
  }
  faults::DbProxy()->Restore();
  const auto restored = Clock::now();
  std::this_thread::sleep_for(6s);
  stop = true;
  // A request that hangs keeps its client thread, and this join, waiting: the deadline below reports it.
  const auto joinStart = Clock::now();
  for (auto& t : clients) t.join();
  for (auto& t : late) t.join();
  EXPECT_LT(Clock::now() - joinStart, 15s);

  int failedDuringCut = 0, okAtEnd = 0;
  for (const auto& o : outcomes) {
    const Answer& a = o.answer;
    ASSERT_EQ(a.status, 200) << "no answer: " << a.raw;
    // Every request gets an answer within the statement limits (connect 2 s, read and write 3 s).
    EXPECT_LT(o.end - o.start, 12s) << a.raw;
    if (a.code() != 200) {
      EXPECT_EQ(a.code(), 500) << a.raw;
      EXPECT_EQ(a.mesg(), kFailure) << a.raw;
    }
    if (o.start > cut + 500ms && o.end < restored && a.code() == 500) ++failedDuringCut;
    // Two seconds after the database is back, every request succeeds again.
    if (o.start > restored + 2s) {
      EXPECT_EQ(a.code(), 200) << "not recovered " << std::chrono::duration<double>(o.start - restored).count()
                               << " s after the database came back: " << a.raw;
      ++okAtEnd;
    }
  }
  EXPECT_GE(failedDuringCut, 8) << "requests made during the outage should have failed before it ended";
  EXPECT_GT(okAtEnd, 8) << "too few requests after the recovery to tell";
  EXPECT_EQ(device(serials[0])->status, 1) << "the asks of the recovered service reached the database";
  ASSERT_TRUE(Stack::Get()->Alive()) << Stack::Get()->ServiceErrors();
}

}  // namespace
