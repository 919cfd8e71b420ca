// What operators and their tools ask the running service: "/healthz" (the process answers), "/readyz" (the
// database answers and the ERP login holds) and "/metrics" (Prometheus text, for trusted networks only).
#pragma once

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

}  // namespace tolva
