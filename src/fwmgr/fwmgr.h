// Firmware module: full versions made of AP and MCU part versions per device model, their release states and
// per-device gray release, the devices' update check with interim versions, version and artifact queries, the
// download cache in front of the firmware repository, and the task that mirrors the repository's versions.
//
// The host builds one Module with the database, the options and its access checks, then registers the
// module's endpoints on its router.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zep/api.h"

namespace sqo {
class DB;
}
namespace zep {
class Mux;
}

namespace fwmgr {

// The module's configuration record (section `fw_mgr`).
struct Options {
  std::map<std::string, std::string> Routes;  // route key -> path; an empty path switches the endpoint off
  std::map<std::string, std::string> Tables;  // table key -> table name
  std::string Licmgr;                         // base address of the firmware repository, no trailing "/"
  std::string DomainPfx;                      // public address prefix put before "/dl/"
  std::string PreDir;                         // folder published under "/dl/"
  std::string FwDir;                          // firmware cache folder, inside PreDir
  int SyncEvery = 0;                          // seconds between synchroniser passes; 0: 60
  bool Record = true;                         // the checks are recorded per device, with the updates' outcomes
  int FailAfter = 0;                          // seconds after which an update not taken may fail; 0: 6 h
};

// The console operator as the module records it.
struct User {
  std::uint64_t ID = 0;
  std::string Name;
};

// Role values as the host's role check understands them: user id in bits 0 to 39, role n as bit 39 + n.
using Role = std::uint64_t;

// What the module uses from its host. The token check and the role check are read when the endpoints are
// registered; the roles, the user and the board-serial lookup on every request.
struct Deps {
  std::shared_ptr<sqo::DB> db;
  zep::Action tokenCheck;                                   // none: lets every request through
  std::function<zep::Action(std::vector<Role>)> roleCheck;  // none: no role check
  std::function<Role(const zep::Args&)> roles;              // none: no roles
  std::function<User(const zep::Args&)> user;               // none: anonymous
  std::uint8_t grayRole = 0;                                // 0: gray-release writes answer 403
  // Board serial of a device serial (trace parent, serial); raises when the lookup fails. None: the serial.
  std::function<std::string(const std::string&, const std::string&)> boardSerial;
  // The table of the host's devices (`serial`, `distrib`), read by the fleet recorder for each device's
  // distributor. Empty: devices are not counted per distributor.
  std::string ownerTable;
  // The host's distributors (`id`, `name`), whose names the fleet view shows. Empty: ids only.
  std::string distributorTable;
};

namespace internal {
struct State;
}

// Route keys in registration order, and the table keys.
extern const std::vector<std::pair<std::string, std::string>> kDefaultRoutes;
extern const std::map<std::string, std::string> kDefaultTables;

// The firmware module of one service. Its endpoints and its synchroniser task share its state, which lives
// as long as the longest of them.
class Module {
 public:
  // Sets up the module: logger "fwmgr", route and table maps, the schema (in one transaction), the
  // synchroniser task, and the writer of the checks' records. Raises on failure.
  Module(Deps deps, const std::optional<Options>& options);
  // Stops, as Stop does.
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Ends the module's background work: the rollout timer, the synchroniser (after a pass it is in), and the
  // checks' writer, which first writes what is queued for at most two seconds (plus a batch being written).
  // Returns the checks dropped at the stop (counted in /metrics too). The endpoints still answer afterwards;
  // their checks are no longer recorded. A second call does nothing.
  std::uint64_t Stop();

  // Registers the endpoints whose path is not empty, in route order.
  void RegisterAPIs(zep::Mux& mux) const;

  // The table name a table key maps to, with the configured overrides.
  const std::string& TableName(const std::string& key) const;

 private:
  std::shared_ptr<internal::State> state_;
};

}  // namespace fwmgr
