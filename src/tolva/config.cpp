#include "tolva/config.h"

#include <filesystem>

#include <yaml-cpp/yaml.h>

#include "act/act.h"
#include "tolva/build_version.h"
#include "tolva/seed.h"
#include "usermgr/usermgr.h"
#include "zep/context.h"
#include "zep/reply.h"

namespace tolva {
namespace fs = std::filesystem;

std::string BuildVersion() { return std::string("V") + kBuildNumber + "." + kBuildCommit; }

namespace {

template <typename T>
void read(const YAML::Node& n, const char* key, T& out) {
  if (auto v = n[key]; v && !v.IsNull()) out = v.as<T>();
}

void parseOwn(const YAML::Node& root, ServiceConfig& cfg) {
  read(root, "ums", cfg.UMS);
  if (auto v = root["cidr"]; v && v.IsSequence()) cfg.CIDR = v.as<std::vector<std::string>>();
  read(root, "domain_prefix", cfg.DomainPfx);
  read(root, "oplog_keep", cfg.OplogKeep);
  read(root, "default_app_secret", cfg.DefaultAppSecret);
  if (auto f = root["fw_mgr"]; f && !f.IsNull()) {
    cfg.FwMgr.present = true;
    if (f.IsMap()) {
      read(f, "licmgr", cfg.FwMgr.Licmgr);
      read(f, "domain_prefix", cfg.FwMgr.DomainPfx);
      read(f, "pre_dir", cfg.FwMgr.PreDir);
      read(f, "fw_dir", cfg.FwMgr.FwDir);
      read(f, "routes", cfg.FwMgr.Routes);
      read(f, "tables", cfg.FwMgr.Tables);
      read(f, "sync_every", cfg.FwMgr.SyncEvery);
      read(f, "record", cfg.FwMgr.Record);
      if (auto r = f["rollout"]; r && r.IsMap()) read(r, "fail_after", cfg.FwMgr.FailAfter);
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

void LoadServiceConfig(const std::string& path, ServiceConfig& cfg) {
  cfg.Config.Port = 2482;
  vela::Embedding own;
  own.parse = [&cfg](const YAML::Node& root) { parseOwn(root, cfg); };
  vela::LoadConfig(path, cfg.Config, own);

  act::Assert(cfg.Config.DB != nullptr, "config: missing 'dsn'");
  act::Assert(!cfg.UMS.empty(), "config: missing 'ums'");
  usermgr::SetUMS(cfg.UMS);  // an address that is no http(s) URL stops start-up here
  if (cfg.OplogKeep < 30) cfg.OplogKeep = 30;
  cfg.TrustedNets = {"127.0.0.0/8", "::1/128"};
  for (const auto& c : cfg.CIDR) {
    zep::CheckCIDR(c);
    cfg.TrustedNets.push_back(c);
  }
  act::Assert(cfg.Config.Upload && !cfg.Config.Upload->Store.empty(), "config: invalid or missing 'upload'");
  cfg.AppDir = (fs::path(cfg.Config.Upload->Store) / "app").string();
  cfg.FwDir = (fs::path(cfg.Config.Upload->Store) / "fw").string();
  for (const auto& dir : {cfg.AppDir, cfg.FwDir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    act::Assert(!ec, "mkdir " + dir + ": " + ec.message());
  }
  while (!cfg.DomainPfx.empty() && cfg.DomainPfx.back() == '/') cfg.DomainPfx.pop_back();
  InitDB(*cfg.Config.DB, cfg.DefaultAppSecret);
  usermgr::SetMenuDB(cfg.Config.DB);
  act::Assert(cfg.FwMgr.present, "config: missing 'fw_mgr'");
  act::Assert(!cfg.FwMgr.Licmgr.empty(), "config: invalid 'fw_mgr'");
  cfg.FwMgr.FwDir = cfg.FwDir;
  cfg.FwMgr.DomainPfx = cfg.DomainPfx;
  cfg.FwMgr.PreDir = cfg.Config.Upload->Store;

  cfg.Config.Service.Name = "tolva";
  cfg.Config.Service.Version = BuildVersion();
  std::map<std::string, std::string> fields{{"service", cfg.Config.Service.Name},
                                            {"version", cfg.Config.Service.Version}};
  if (!cfg.Config.Service.Environ.empty()) fields["environ"] = cfg.Config.Service.Environ;
  zep::SetFixedReplyFields(fields);
}

}  // namespace tolva
