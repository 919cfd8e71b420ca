// The console's view of the fleet: devices per model and full version, the outcome of the updates offered per
// version, devices not seen for some days, and a filtered device list paged by serial.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zep/api.h"

namespace sqo {
class DB;
}

namespace fwmgr::internal {

struct FleetViewDeps {
  std::function<sqo::DB&()> db;
  // The mapped name of a table key ("fw_device", "fw_fleet", "fw_fleet_distrib", "fw_outcome"), asked when a request runs.
  std::function<const std::string&(const std::string&)> table;
  // The host's distributor table, for the names beside the per-distributor counts; empty: no names.
  std::string distributors;
  // Actions run before the view's own: the token check, a role check.
  std::vector<zep::Action> guard;
  // The rollout stage of a target version, shown beside its outcome counts when there is one.
  std::function<std::optional<zep::Json>(const std::string& target)> stage;
};

// GET: the per-version summary, read from the kept tallies (never a scan of the devices), and the count of
// devices not seen for "days".
std::shared_ptr<zep::API> FleetSummaryAPI(const std::string& path, FleetViewDeps deps);
// GET: devices by model, full version and days unseen, in serial order, "limit" at a time after "after".
std::shared_ptr<zep::API> FleetDevicesAPI(const std::string& path, FleetViewDeps deps);

}  // namespace fwmgr::internal
