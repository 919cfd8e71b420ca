// The service's own configuration record, which embeds the shared settings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fwmgr/fwmgr.h"
#include "hoist/hoist.h"
#include "vela/config.h"

namespace tolva {

struct ErpConfig {
  std::string Addr;
  std::string ApiKey;
  std::string ApiSecret;
  std::string TotpSecret;
};

// The `upload` section: the upload handler's settings and what the download area adds.
struct UploadSettings {
  hoist::Config Handler;  // paths resolved against the file's folder
  bool Listing = false;   // "/dl/" answers folder listings of the store (hidden names and MK_ folders never)
};

struct ServiceConfig {
  vela::Config Config;
  std::string UMS;
  std::vector<std::string> CIDR;
  std::string DomainPfx;
  int OplogKeep = 0;
  std::optional<UploadSettings> Upload;  // the nested section's, replaced by a top-level one
  std::optional<fwmgr::Options> FwMgr;  // `fw_mgr`: set when the key is there and not null
  ErpConfig Erp;
  std::string DefaultAppSecret;  // secret of the default app product, needed when def_app is seeded

  // Derived at start-up, after the database is open.
  std::vector<std::string> TrustedNets;
  std::string AppDir;
  std::string FwDir;
};

// The build version text "V<build>.<commit>".
std::string BuildVersion();

// Reads the service's own keys of a loaded file (no checks); raises YAML exceptions on wrong types.
void ParseServiceKeys(const YAML::Node& root, ServiceConfig& cfg);

// Reads and merges the file; starts nothing and checks only what reading needs. Raises act::Error, or
// vela::FileNotFound.
ServiceConfig LoadServiceConfig(const std::string& path);

}  // namespace tolva
