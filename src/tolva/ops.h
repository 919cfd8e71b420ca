// What operators and their tools ask the running service: "/healthz" (the process answers), "/readyz" (this
// instance can serve: its database answers and it is not draining; a lost ERP login is reported as degraded)
// and "/metrics" (Prometheus text, for trusted networks only).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sqo {
class DB;
}
namespace zep {
class Mux;
}

namespace tolva {

// The stop's drain as readiness probes see it. Made before the stop signals are taken, so that a stop during
// start-up finds it; the probe endpoint and the stop share it.
class Drain {
 public:
  // A stop began: readiness answers 503 "draining" from now on, so that balancers stop sending new requests.
  void Begin() { on_.store(true); }
  bool On() const { return on_.load(); }
  // Waits, before the listener closes, until balancers that have been probing saw the instance unready:
  // returns at once when no readiness probe came within the last 10 s, else after three "draining" answers or
  // kUnreadyLimit.
  void AwaitBalancers();
  // A readiness probe came; it is answered "draining" when the drain is on, which is what this returns.
  bool Probed();

 private:
  std::atomic<bool> on_{false};
  std::atomic<std::int64_t> lastProbe_{0};  // steady-clock nanoseconds of the last readiness probe; 0: none yet
  std::mutex mu_;
  std::condition_variable seen_;
  int unreadyAnswers_ = 0;  // under mu_
};
inline constexpr std::chrono::seconds kUnreadyLimit{10};

// The three end points, with what they report on: the database the readiness probe pings and whose pool the
// metrics show (none: readiness answers 503 "starting"), the networks (loopback and `cidr`) allowed to read the
// metrics, and the drain. The pool's figures appear in the metrics while the object lives.
class Ops {
 public:
  Ops(std::shared_ptr<sqo::DB> db, const std::vector<std::string>& trustedNets, std::shared_ptr<Drain> drain);
  ~Ops();
  Ops(const Ops&) = delete;
  Ops& operator=(const Ops&) = delete;

  void RegisterAPIs(zep::Mux& mux) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  int collector_ = 0;
};

// The readiness answer from what was found: the database ping's failure (empty: it answered), whether the ERP
// login holds and whether the instance drains. Only what stops this instance from serving makes it unready: a
// balancer would otherwise take every instance out at once when a shared peer fails.
struct Readiness {
  int status = 200;
  std::string body;
};
Readiness JudgeReadiness(const std::string& dbError, bool erpLoggedIn, bool draining);

}  // namespace tolva
