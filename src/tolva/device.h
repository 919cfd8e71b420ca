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

// Both endpoints on the database, with the name of the firmware module's per-device gray-release table, which a
// release clears.
class Devices {
 public:
  Devices(std::shared_ptr<sqo::DB> db, std::string grayTable);
  void RegisterAPIs(zep::Mux& mux) const;

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

}  // namespace tolva
