// One peer stalls: each of user management, ERP and the firmware repository in turn answers nothing for
// longer than the service's limit for it, while many requests that need it arrive at once. Requests that do
// not need it must still be served, and served while the stalled calls are still waiting: the peer holds at
// most its share of the workers. The order of events is what is checked, not how long anything took.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/fw_support.h"
#include "../e2e/harness.h"
#include "faults.h"
#include "zep/testing/http_client.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// The words a call refused for its peer's full share ends with.
constexpr const char* kRefused = "calls in flight, no place for another";

Answer ask(const std::string& sn) {
  return Call("POST", "/api/device/active",
              {{"sid", "1001"}, {"secret", kSecretA}, {"sn", sn}, {"operate", "ask"}, {"netid", "B:n1"}});
}

// How many times the stand-in was asked "METHOD PATH" since its last reset.
std::int64_t peerCount(const std::string& peer, const std::string& methodPath) {
  json stats = fw::peer(peer, "GET", "/debug/stats");
  return stats.is_object() ? stats["requests"].value(methodPath, std::int64_t{0}) : 0;
}

struct Stall {
  std::string peer;        // the stand-in: "ums", "erp" or "fwrepo"
  std::string path;        // what it stalls on
  std::string methodPath;  // how its stats name the stalled requests
  int seconds;             // longer than the service waits for that peer
};

// What happened while the peer stalled.
struct Race {
  int calls = 0;                // requests needing the peer that were answered
  int refused = 0;              // of them, refused for the peer's full share
  int endedBeforeProbe = 0;     // of them, those answered after a held call, before the probe
  std::vector<std::string> texts;  // a few of their answers, for failure messages
  bool probeAnswered = false;
  Answer probe;
  double inFlightAfterProbe = -1;  // the service's count of calls to the peer, read right after the probe
};

// One series of the service's /metrics page; -1 when it is not there.
double metric(const std::string& series) {
  return MetricValue(Stack::Get()->Port(), series);
}

// Whether an answer to a request needing the peer came after a call the peer held (rather than a refusal).
using Classifier = std::function<bool(const Answer&)>;
bool notRefused(const Answer& a) { return a.mesg().find(kRefused) == std::string::npos; }

// Arms the stall, sends n requests needing the peer at once, waits until the stand-in holds at least `held` of
// them, then sends the probe, which needs no such peer. Returns once every request was answered.
Race stallAndProbe(const Stall& s, int n, int held, const std::function<Answer(int)>& needing,
                   const std::function<Answer()>& probe, const Classifier& endedAStall = notRefused) {
  fw::peer(s.peer, "POST", "/debug/reset");
  fw::peer(s.peer, "POST", "/debug/fault?path=" + s.path + "&sleep=" + std::to_string(s.seconds));
  Race race;
  std::mutex mu;
  bool probed = false;
  std::vector<std::thread> load;
  for (int i = 0; i < n; ++i) {
    load.emplace_back([&, i] {
      Answer a = needing(i);
      std::lock_guard lock(mu);
      ++race.calls;
      const bool refused = a.mesg().find(kRefused) != std::string::npos;
      race.refused += refused ? 1 : 0;
      if (endedAStall(a) && !probed) ++race.endedBeforeProbe;
      if (race.texts.size() < 3 || (!refused && race.texts.size() < 6)) race.texts.push_back(a.raw.substr(0, 300));
    });
  }
  const bool holding = fw::waitFor([&] { return peerCount(s.peer, s.methodPath) >= held; }, 60s);
  EXPECT_TRUE(holding) << s.peer << " never received " << held << " of the requests";
  // A safety net only: the probe is expected at once, and in any case before the stalled calls end.
  auto answered = std::async(std::launch::async, [&] {
    Answer a = probe();
    {
      std::lock_guard lock(mu);
      probed = true;
    }
    // Still held after the probe's answer: the probe did not wait for them.
    race.inFlightAfterProbe = metric("peer_calls_in_flight{peer=\"" + s.peer + "\"}");
    return a;
  });
  if (answered.wait_for(120s) == std::future_status::ready) {
    race.probe = answered.get();
    race.probeAnswered = true;
  }
  for (auto& t : load) t.join();
  if (!race.probeAnswered) race.probe = answered.get();
  fw::peer(s.peer, "POST", "/debug/reset");
  // Let the stand-in's sleeping workers finish before the next test needs it.
  std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
  return race;
}

// refusalsShown: the needing requests' answers tell a refusal from a stalled call that ran out of time.
void expectServedWhileStalled(const Race& r, int n, bool refusalsShown) {
  EXPECT_EQ(r.calls, n);
  EXPECT_TRUE(r.probeAnswered) << "the request that needs no stalled peer was not answered";
  EXPECT_EQ(r.probe.code(), 200) << r.probe.raw;
  EXPECT_GE(r.inFlightAfterProbe, 1) << "no call to the stalled peer was in flight any more after the probe";
  EXPECT_LE(r.inFlightAfterProbe, 16) << "more calls in flight than the share";
  EXPECT_EQ(r.endedBeforeProbe, 0) << "the probe was answered only after stalled calls ended (workers freed): "
                                   << ::testing::PrintToString(r.texts);
  if (!refusalsShown) return;
  // Beyond the share and the few waiting for a place, the calls were refused at once.
  EXPECT_GE(r.refused, n - 2 * 16) << ::testing::PrintToString(r.texts);
}

constexpr int kMany = 80;  // more than the service's 64 workers

using PeerStalled = E2ETest;

TEST_F(PeerStalled, UserManagementHoldsNoMoreThanItsShare) {
  addDevice("BS1-24A1-00001", {1001, "", "", 0});
  ASSERT_EQ(ask("BS1-24A1-00001").code(), 200);
  // Deleting needs the token checked on a worker (the check before the handler is for GET only).
  const Stall stall{"ums", "/api/um/token/verify", "GET /api/um/token/verify", 12};
  Race r = stallAndProbe(
      stall, kMany, 16,
      [](int) { return Call("DELETE", "/api/ui/device", {{"t", kAdminToken}, {"sn", "BS1-24A1-09999"}}); },
      [] { return ask("BS1-24A1-00001"); });
  expectServedWhileStalled(r, kMany, true);
  ASSERT_TRUE(Stack::Get()->Alive()) << Stack::Get()->ServiceErrors();
}

TEST_F(PeerStalled, ErpHoldsNoMoreThanItsShare) {
  addDevice("BS1-24A1-00001", {1001, "", "", 0});
  ASSERT_EQ(ask("BS1-24A1-00001").code(), 200);
  // A first contact asks the ERP who bought the device; a known device needs no ERP.
  const Stall stall{"erp", "/api/distributor/device", "GET /api/distributor/device", 12};
  Race r = stallAndProbe(
      stall, kMany, 16, [](int i) { return ask(i % 2 ? "BS1-24A1-00002" : "BS1-24A1-00003"); },
      [] { return ask("BS1-24A1-00001"); });
  expectServedWhileStalled(r, kMany, true);
  EXPECT_FALSE(device("BS1-24A1-00002").has_value()) << "a failed first contact wrote a row";
  ASSERT_TRUE(Stack::Get()->Alive()) << Stack::Get()->ServiceErrors();
}

TEST_F(PeerStalled, FirmwareRepositoryHoldsNoMoreThanItsShare) {
  for (const char* t : {"rel_fw", "pub_fw", "fwver_interim", "fwver_mismatch"}) {
    db().Exec(std::string("DELETE FROM ") + t);
  }
  // The mcu stays at 0.5.0: one part type is due, one HEAD per check. (The stand-in's test switches share its
  // workers with the stalled requests, so those must not take all of them.)
  for (const auto& [full, mcu] : {std::pair{"1.0.0", "0.5.0"}, std::pair{"2.0.0", "0.5.0"}}) {
    db().Exec("INSERT INTO pub_fw (full_ver,public,memo,updated) VALUES (?,2,'[]','2024-01-01 00:00:00')", full);
    db().Exec("INSERT INTO rel_fw (full_ver,part_ver,part_type,model,fmodel) VALUES (?,?,'ap','DEFAULT','')", full,
              full);
    db().Exec("INSERT INTO rel_fw (full_ver,part_ver,part_type,model,fmodel) VALUES (?,?,'mcu','X1','')", full, mcu);
  }
  db().Exec("INSERT INTO pub_fw_device (device_sn,board_sn,full_ver) VALUES ('DEV-24A1-00001','X1-2401-00001','2.0.0')");
  const json files = json::array({
      {{"ftype", "ap"}, {"vtype", "rom"}, {"ver", "DEFAULT_2.0.0"}, {"name", "rom.bin"}, {"content", "rom\n"}},
      {{"ftype", "ap"}, {"vtype", "app"}, {"ver", "DEFAULT_2.0.0"}, {"name", "app.bin"}, {"content", "app\n"}},
  });
  fw::peer("fwrepo", "POST", "/debug/reset");
  fw::peer("fwrepo", "POST", "/debug/load", json{{"files", files}}.dump());
  auto fwupd = [] {
    return Call("GET", "/api/fwupd", {{"sn", "DEV-24A1-00001"}, {"ver", "mcu:0.5.0,rom:1.0.0,app:1.0.0"}});
  };
  // An update check answers a part it could not describe as empty, refused or not; a check whose HEAD the
  // repository answered in the end describes its parts.
  auto described = [](const Answer& a) {
    if (a.code() != 200 || !a.data().is_object() || !a.data().contains("parts")) return false;
    for (const auto& p : a.data()["parts"]) {
      if (!p.empty()) return true;
    }
    return false;
  };
  // Images cached: from now on every check sends only the master-key HEAD to the repository.
  Answer warm = fwupd();
  ASSERT_TRUE(described(warm)) << warm.raw;
  addDevice("BS1-24A1-00001", {1001, "", "", 0});

  // The repository stalls the HEAD longer than the service waits for a small call, then answers.
  const Stall stall{"fwrepo", "/api/fw", "HEAD /api/fw", 8};
  Race r = stallAndProbe(
      stall, kMany, 16, [&](int) { return fwupd(); }, [] { return ask("BS1-24A1-00001"); }, described);
  expectServedWhileStalled(r, kMany, false);
  ASSERT_TRUE(Stack::Get()->Alive()) << Stack::Get()->ServiceErrors();
}

}  // namespace
