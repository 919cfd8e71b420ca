// Device activation for the distributors' apps and servers: "/api/device/active" asks for a device or reports
// it set up, "/api/device/unactive" releases it. Callers authenticate with their server id and the secret of
// one of their distributor's app products; no user token.
#pragma once

#include <memory>
#include <string>

namespace sqo {
class DB;
}
namespace zep {
class Mux;
}

namespace tolva {

// Declares both endpoints (the default router when mux is null). Only records them: it runs before the
// configuration is loaded, and the handlers reach the database through DeviceStore.
void RegisterDeviceAPIs(zep::Mux* mux = nullptr);

// Start-up: hands the database to the device and distributor endpoints, with the name of the firmware
// module's per-device gray-release table, which a release clears. Must run before the listener starts.
void InitDevices(std::shared_ptr<sqo::DB> db, std::string grayTable);

// The database the device and distributor endpoints work on; raises before InitDevices.
sqo::DB& DeviceStore();

}  // namespace tolva
