// Firmware module: full versions made of AP and MCU part versions per device model, their release states and
// per-device gray release, the devices' update check with interim versions, version and artifact queries, the
// download cache in front of the firmware repository, and the task that mirrors the repository's versions.
//
// The host calls Init with the database and the options, fills the access hooks, then calls RegisterAPIs.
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
  // Board serial of a device serial (trace parent, serial); raises when the lookup fails.
  std::function<std::string(const std::string&, const std::string&)> QueryBoardSnFunc;
};

// The console operator as the module records it.
struct User {
  std::uint64_t ID = 0;
  std::string Name;
};

// Role values as the host's role check understands them: user id in bits 0 to 39, role n as bit 39 + n.
using Role = std::uint64_t;

// Access hooks, filled by the host between Init and RegisterAPIs. TokenAction and RoleIsFunc are read when
// RegisterAPIs builds the action chains; RolesFunc, UserFunc and GrayRole on every request.
extern zep::Action TokenAction;                                  // default: lets every request through
extern std::function<zep::Action(std::vector<Role>)> RoleIsFunc;  // default: none (no role check)
extern std::function<Role(const zep::Args&)> RolesFunc;           // default: none (no roles)
extern std::function<User(const zep::Args&)> UserFunc;            // default: none (anonymous)
extern std::uint8_t GrayRole;                                     // default 0: gray-release writes answer 403

// Route keys in registration order, and the table keys.
extern const std::vector<std::pair<std::string, std::string>> kDefaultRoutes;
extern const std::map<std::string, std::string> kDefaultTables;

// Sets up the module: logger "fwmgr", route and table maps, the schema (in one transaction) and the
// synchroniser task, and the writer of the checks' records. Raises on failure. Runs once.
void Init(std::shared_ptr<sqo::DB> db, const std::optional<Options>& options);

// Registers the endpoints whose path is not empty, in route order (the default router when mux is null).
void RegisterAPIs(zep::Mux* mux = nullptr);

// The table name a table key maps to (after Init: with the configured overrides).
std::string TableName(const std::string& key);

}  // namespace fwmgr
