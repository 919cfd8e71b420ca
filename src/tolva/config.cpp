/*
 * Reads the service's YAML file into a ServiceConfig. LoadServiceConfig gives vela::LoadConfig two
 * callbacks that write into its local record: one copies the service's own keys, the other
 * resolves the upload folders. ParseServiceKeys does only the copying, so upload paths stay as
 * written in the file.
 */
#include "tolva/config.h"

#include <yaml-cpp/yaml.h>

#include "act/act.h"
#include "tolva/build_version.h"

namespace tolva {

std::string BuildVersion() { return std::string("V") + kBuildNumber + "." + kBuildCommit; }

namespace {

// A key that is absent or null leaves the default in place; a value of the wrong type raises the
// YAML exception.
template <typename T>
void read(const YAML::Node& n, const char* key, T& out) {
  if (auto v = n[key]; v && !v.IsNull()) out = v.as<T>();
}

std::optional<UploadSettings> parseUpload(const YAML::Node& n) {
  if (!n || !n.IsMap()) return std::nullopt;
  UploadSettings u;
  hoist::Config& h = u.Handler;
  read(n, "queue", h.Queue);
  read(n, "store", h.Store);
  read(n, "limit", h.Limit);
  read(n, "chunk", h.Chunk);
  read(n, "conns", h.Conns);
  read(n, "cors", h.CORS);
  read(n, "isolated", h.Iso);
  read(n, "check", h.Check);
  read(n, "verify", h.Verify);
  read(n, "queue_keep", h.QueueKeep);
  read(n, "listing", u.Listing);
  // The end point always answers cross-origin requests, whatever the file says.
  h.CORS = true;
  return u;
}

void parseOwn(const YAML::Node& root, ServiceConfig& cfg) {
  // Like the shared settings: a top-level section replaces the nested one.
  const YAML::Node nested = root["config"];
  if (nested && nested.IsMap()) cfg.Upload = parseUpload(nested["upload"]);
  // The sections are not merged: a limit set only in the nested one is lost once a top-level map
  // exists. A top-level scalar yields nothing here, so the nested section stays.
  if (auto top = parseUpload(root["upload"])) cfg.Upload = std::move(top);
  read(root, "ums", cfg.UMS);
  if (auto v = root["cidr"]; v && v.IsSequence()) cfg.CIDR = v.as<std::vector<std::string>>();
  read(root, "domain_prefix", cfg.DomainPfx);
  read(root, "oplog_keep", cfg.OplogKeep);
  read(root, "default_app_secret", cfg.DefaultAppSecret);
  // Any value but null switches the module on; one that is not a map leaves its options at their
  // defaults.
  if (auto f = root["fw_mgr"]; f && !f.IsNull()) {
    fwmgr::Options& o = cfg.FwMgr.emplace();
    if (f.IsMap()) {
      read(f, "licmgr", o.Licmgr);
      read(f, "domain_prefix", o.DomainPfx);
      read(f, "pre_dir", o.PreDir);
      read(f, "fw_dir", o.FwDir);
      read(f, "routes", o.Routes);
      read(f, "tables", o.Tables);
      read(f, "sync_every", o.SyncEvery);
      read(f, "record", o.Record);
      if (auto r = f["rollout"]; r && r.IsMap()) read(r, "fail_after", o.FailAfter);
    }
  }
  if (auto e = root["erp"]; e && e.IsMap()) {
    read(e, "addr", cfg.Erp.Addr);
    read(e, "api_key", cfg.Erp.ApiKey);
    read(e, "api_secret", cfg.Erp.ApiSecret);
    read(e, "totp_secret", cfg.Erp.TotpSecret);
  }
}

}  // namespace

void ParseServiceKeys(const YAML::Node& root, ServiceConfig& cfg) { parseOwn(root, cfg); }

ServiceConfig LoadServiceConfig(const std::string& path) {
  ServiceConfig cfg;
  vela::Embedding own;
  own.port = 2482;
  own.parse = [&cfg](const YAML::Node& root) { parseOwn(root, cfg); };
  own.resolve = [&cfg](const std::string& dir) {
    // Relies on the parse callback having filled Upload; without an upload section there are no
    // paths to resolve.
    if (!cfg.Upload) return;
    cfg.Upload->Handler.Queue = vela::ResolvePath(dir, cfg.Upload->Handler.Queue);
    cfg.Upload->Handler.Store = vela::ResolvePath(dir, cfg.Upload->Handler.Store);
  };
  cfg.Config = vela::LoadConfig(path, own);
  return cfg;
}

}  // namespace tolva
