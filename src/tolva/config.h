// The service's own configuration record, which embeds the shared settings.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vela/config.h"

namespace tolva {

struct FwMgrOptions {
  bool present = false;
  std::map<std::string, std::string> Routes;
  std::map<std::string, std::string> Tables;
  int SyncEvery = 0;
  bool Record = true;  // `record`: checks recorded per device
  int FailAfter = 0;   // `rollout.fail_after`, seconds; 0: the default
  std::string Licmgr;
  std::string DomainPfx;
  std::string PreDir;
  std::string FwDir;
};

struct ErpConfig {
  std::string Addr;
  std::string ApiKey;
  std::string ApiSecret;
  std::string TotpSecret;
};

struct ServiceConfig {
  vela::Config Config;
  std::string UMS;
  std::vector<std::string> CIDR;
  std::string DomainPfx;
  int OplogKeep = 0;
  FwMgrOptions FwMgr;
  ErpConfig Erp;
  std::string DefaultAppSecret;  // secret of the default app product, needed when def_app is seeded

  // Derived by the loader.
  std::vector<std::string> TrustedNets;
  std::string AppDir;
  std::string FwDir;
};

// The build version text "V<build>.<commit>".
std::string BuildVersion();

// Reads the service's own top-level keys of a loaded file (no checks); raises YAML exceptions on wrong types.
void ParseServiceKeys(const YAML::Node& root, ServiceConfig& cfg);

// Loads, checks and derives the service's configuration; raises act::Error with the check's message, or
// vela::FileNotFound.
void LoadServiceConfig(const std::string& path, ServiceConfig& cfg);

}  // namespace tolva
