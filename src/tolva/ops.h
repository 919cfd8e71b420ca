// What operators and their tools ask the running service: "/healthz" (the process answers), "/readyz" (this
// instance can serve: its database answers and it is not draining; a lost ERP login is reported as degraded)
// and "/metrics" (Prometheus text, for trusted networks only).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace sqo {
class DB;
}

namespace tolva {

// Declares the three end points; they answer once InitOps has given them the database and the networks.
void RegisterOpsAPIs();

// Start-up: the database the readiness probe pings and whose pool the metrics show, and the networks (loopback
// and `cidr`) allowed to read the metrics.
void InitOps(std::shared_ptr<sqo::DB> db, const std::vector<std::string>& trustedNets);

// The readiness answer from what was found: the database ping's failure (empty: it answered), whether the ERP
// login holds and whether the instance drains. Only what stops this instance from serving makes it unready: a
// balancer would otherwise take every instance out at once when a shared peer fails.
struct Readiness {
  int status = 200;
  std::string body;
};
Readiness JudgeReadiness(const std::string& dbError, bool erpLoggedIn, bool draining);

// A stop began: readiness answers 503 "draining" from now on, so that balancers stop sending new requests.
void BeginDrain();
// Waits, before the listener closes, until balancers that have been probing saw the instance unready: returns at
// once when no readiness probe came within the last 10 s, else after three "draining" answers or kUnreadyLimit.
inline constexpr std::chrono::seconds kUnreadyLimit{10};
void AwaitBalancers();

}  // namespace tolva
