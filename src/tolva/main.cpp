// tolva: the back-office service. Start-up runs in a fixed order; any failure stops the process.
#include <pthread.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "act/act.h"
#include "erp/erp.h"
#include "fwmgr/fwmgr.h"
#include "hoist/hoist.h"
#include "lum/lum.h"
#include "sqo/sqo.h"
#include "tolva/admin.h"
#include "tolva/app.h"
#include "tolva/build_version.h"
#include "tolva/config.h"
#include "tolva/device.h"
#include "tolva/memory.h"
#include "tolva/ops.h"
#include "tolva/seed.h"
#include "tolva/merge_lease.h"
#include "tolva/upload.h"
#include "usermgr/umapi.h"
#include "usermgr/usermgr.h"
#include "vela/apilog.h"
#include "vela/front.h"
#include "vela/i18n.h"
#include "vela/oplog.h"
#include "vela/request.h"
#include "zep/context.h"
#include "zep/mux.h"
#include "zep/reply.h"
#include "zep/server.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "Usage of tolva:\n"
               "  -conf string\n"
               "    \tconfiguration file\n"
               "  -version\n"
               "    \tshow version info\n");
}

struct CommandLine {
  std::string conf;
  bool version = false;
};

// Single-dash flags as in Go: -conf path, -conf=path, --conf path; -h and -help print the usage.
// Returns an exit status when the process should end here.
std::optional<int> parse(int argc, char** argv, CommandLine& cl) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends the flags
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      usage(stderr);
      return 0;
    }
    if (name == "version") {
      cl.version = !value || *value == "true" || *value == "1";
      continue;
    }
    if (name == "conf") {
      if (!value) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "flag needs an argument: -conf\n");
          usage(stderr);
          return 2;
        }
        value = argv[++i];
      }
      cl.conf = *value;
      continue;
    }
    std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
    usage(stderr);
    return 2;
  }
  return std::nullopt;
}

using namespace std::chrono_literals;

// How long requests in flight may take to finish once a stop signal came and balancers saw the instance unready;
// then merges and API-log shipping get a few seconds each. A stop that is still not done after kStopLimit ends
// the process regardless.
constexpr auto kDrainLimit = 20s;
constexpr auto kMergeLimit = 5s;
constexpr auto kApiLogLimit = 3s;
// The firmware module's stop: two seconds of writing queued check records, and a batch already being written.
constexpr auto kFirmwareLimit = 3s;
constexpr auto kStopLimit =
    tolva::kUnreadyLimit + kDrainLimit + kMergeLimit + kFirmwareLimit + kApiLogLimit + 5s;

sigset_t gStopSignals;

// Ends the process by sig as its default action would, so that the exit status tells a supervisor.
[[noreturn]] void dieBy(int sig) {
  std::signal(sig, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &gStopSignals, nullptr);
  std::raise(sig);
  std::_Exit(128 + sig);
}

// SIGTERM, SIGINT and SIGHUP stop the service gracefully: the listener drains (see main), and main ends the
// process with status 0. A second signal ends it at once. Before the listener serves, a signal ends start-up
// the old way: the log is written out and the process dies by that signal. Must run before any thread starts,
// so that every thread inherits the blocked mask and only the waiting thread takes the signals.
void stopOnSignals(std::shared_ptr<tolva::Drain> drain, std::shared_ptr<vela::Front> front) {
  sigemptyset(&gStopSignals);
  sigaddset(&gStopSignals, SIGTERM);
  sigaddset(&gStopSignals, SIGINT);
  sigaddset(&gStopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &gStopSignals, nullptr);
  std::thread([drain = std::move(drain), front = std::move(front)] {
    int sig = 0;
    if (sigwait(&gStopSignals, &sig) != 0) return;
    lum::Log("stop signal received; draining", "signal", strsignal(sig));
    std::thread([sig, drain, front] {
      // Balancers see the instance unready while its listener still takes their probes and requests.
      drain->Begin();
      drain->AwaitBalancers();
      std::optional<int> left = front->Stop(kDrainLimit);
      if (!left) {
        lum::Flush();
        dieBy(sig);
      }
      if (*left > 0) lum::Log("requests still unfinished when the drain gave up", "count", *left);
    }).detach();
    timespec limit{std::chrono::duration_cast<std::chrono::seconds>(kStopLimit).count(), 0};
    for (;;) {
      int again = sigtimedwait(&gStopSignals, nullptr, &limit);
      if (again > 0) dieBy(again);  // asked twice: no more waiting
      if (errno == EINTR) continue;
      break;
    }
    lum::Log("stop took too long; ending now");
    lum::Flush();
    std::_Exit(1);
  }).detach();
}

// What the firmware module uses: the database, the token check, the role check, the caller's roles and
// name, and the board-serial lookup.
fwmgr::Deps firmwareDeps(std::shared_ptr<sqo::DB> db, const usermgr::UMS& ums) {
  fwmgr::Deps d;
  d.db = std::move(db);
  d.tokenCheck = ums.ValidateToken();
  d.grayRole = usermgr::kGrayRole;
  d.roleCheck = [](std::vector<fwmgr::Role> roles) { return usermgr::RoleIs(std::move(roles)); };
  d.roles = [](const zep::Args& args) { return usermgr::RolesFunc(args); };
  d.user = [](const zep::Args& args) {
    auto u = usermgr::UserFunc(args);
    return u ? fwmgr::User{u->ID, u->Name} : fwmgr::User{};
  };
  d.boardSerial = [](const std::string& traceParent, const std::string& sn) {
    return erp::QueryBoardSN(traceParent, sn);
  };
  d.ownerTable = "device";
  d.distributorTable = "distributor";
  return d;
}

// What the wiring built that lives as long as the process: the upload handler, whose merges the stop ends,
// and the modules whose endpoints are registered with the state they work on.
struct Wired {
  std::shared_ptr<hoist::Handler> uploader;
  std::unique_ptr<usermgr::UMS> ums;
  std::unique_ptr<fwmgr::Module> firmware;
  std::unique_ptr<tolva::Devices> devices;
  std::unique_ptr<tolva::Admin> admin;
  std::unique_ptr<tolva::Apps> apps;
  std::unique_ptr<tolva::Ops> ops;
};

// A failure of start-up on standard error, with its call trace.
void reportStartFailure() {
  act::Error err = act::ToError(std::current_exception());
  std::string text = err.message();
  for (const auto& f : err.trace().Lines()) text += "\n- " + f;
  std::fprintf(stderr, "%s\n", text.c_str());
}

// Start-up after reading the file, in its fixed order: the log, the database pool and the upload handler,
// the service's checks and seeding, then each module built with what it uses, then their endpoints.
Wired wire(tolva::ServiceConfig& cfg, std::shared_ptr<tolva::Drain> drain) {
  namespace fs = std::filesystem;
  vela::StartLogging(cfg.Config);
  std::shared_ptr<sqo::DB> db = vela::OpenDatabase(cfg.Config);
  // Each peer may hold a share of the workers: by default a quarter each.
  vela::SetPeerLimits(cfg.Config.Peers, zep::ServerOptions{}.workers);
  std::shared_ptr<hoist::Handler> uploader;
  if (cfg.Upload) uploader = hoist::NewHandler(&cfg.Upload->Handler);

  act::Assert(db != nullptr, "config: missing 'dsn'");
  act::Assert(!cfg.UMS.empty(), "config: missing 'ums'");
  Wired w;
  w.ums = std::make_unique<usermgr::UMS>(cfg.UMS);  // an address that is no http(s) URL stops start-up here
  if (cfg.OplogKeep < 30) cfg.OplogKeep = 30;
  cfg.TrustedNets = {"127.0.0.0/8", "::1/128"};
  for (const auto& c : cfg.CIDR) {
    zep::CheckCIDR(c);
    cfg.TrustedNets.push_back(c);
  }
  act::Assert(cfg.Upload && !cfg.Upload->Handler.Store.empty(), "config: invalid or missing 'upload'");
  const std::string store = cfg.Upload->Handler.Store;
  cfg.AppDir = (fs::path(store) / "app").string();
  cfg.FwDir = (fs::path(store) / "fw").string();
  for (const auto& dir : {cfg.AppDir, cfg.FwDir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    act::Assert(!ec, "mkdir " + dir + ": " + ec.message());
  }
  while (!cfg.DomainPfx.empty() && cfg.DomainPfx.back() == '/') cfg.DomainPfx.pop_back();
  tolva::InitDB(*db, cfg.DefaultAppSecret);
  act::Assert(cfg.FwMgr.has_value(), "config: missing 'fw_mgr'");
  act::Assert(!cfg.FwMgr->Licmgr.empty(), "config: invalid 'fw_mgr'");
  cfg.FwMgr->FwDir = cfg.FwDir;
  cfg.FwMgr->DomainPfx = cfg.DomainPfx;
  cfg.FwMgr->PreDir = store;

  cfg.Config.Service.Name = "tolva";
  cfg.Config.Service.Version = tolva::BuildVersion();
  std::map<std::string, std::string> fields{{"service", cfg.Config.Service.Name},
                                            {"version", cfg.Config.Service.Version}};
  if (!cfg.Config.Service.Environ.empty()) fields["environ"] = cfg.Config.Service.Environ;
  zep::SetFixedReplyFields(fields);

  if (auto err = vela::InitI18N(db, "lang", "zh_CN", tolva::kDefaultMessages)) throw *err;
  if (auto err = vela::InitOpLogger(db, "oplog", cfg.OplogKeep)) throw *err;
  w.firmware = std::make_unique<fwmgr::Module>(firmwareDeps(db, *w.ums), cfg.FwMgr);
  w.devices = std::make_unique<tolva::Devices>(db, w.firmware->TableName("pub_fw_device"));
  w.admin = std::make_unique<tolva::Admin>(db);
  w.apps = std::make_unique<tolva::Apps>(tolva::AppSettings{db, store, cfg.AppDir, cfg.DomainPfx});
  tolva::InstallUploads(uploader, *cfg.Upload, *w.ums);
  tolva::GuardMerges(*uploader, db);
  erp::Config erpSettings;
  erpSettings.Addr = cfg.Erp.Addr;
  erpSettings.ApiKey = cfg.Erp.ApiKey;
  erpSettings.ApiSecret = cfg.Erp.ApiSecret;
  erpSettings.TotpSecret = cfg.Erp.TotpSecret;
  erp::Init(erpSettings);
  w.ops = std::make_unique<tolva::Ops>(db, cfg.TrustedNets, std::move(drain));
  tolva::StartMemoryReturn();

  // The console's token check comes first in the chains of its endpoints.
  const zep::Action checkToken = w.ums->ValidateToken();
  zep::Mux& mux = zep::DefaultMux();
  w.ops->RegisterAPIs(mux);
  vela::RegisterOpLogAPIs(mux, checkToken);
  w.devices->RegisterAPIs(mux);
  w.admin->RegisterAPIs(mux, checkToken);
  w.apps->RegisterAPIs(mux, checkToken);
  w.apps->RegisterPubAPIs(mux, checkToken);
  usermgr::RegisterAPIs(mux, *w.ums, db);
  w.firmware->RegisterAPIs(mux);
  w.uploader = std::move(uploader);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a client, peer or pipe that has gone fails with EPIPE where it is made; the signal's default
  // would end the process, whichever thread wrote and whatever library made the write.
  std::signal(SIGPIPE, SIG_IGN);
  CommandLine cl;
  if (auto status = parse(argc, argv, cl)) return *status;
  if (cl.version) {
    std::printf("%s\n", tolva::BuildVersion().c_str());
    return 0;
  }
  if (cl.conf.empty()) {
    std::fprintf(stderr, "ERROR: missing configuration (-conf)\n");
    return 1;
  }
  // The drain a stop begins, shared by the stop and the readiness probe.
  auto drain = std::make_shared<tolva::Drain>();
  auto front = std::make_shared<vela::Front>();
  stopOnSignals(drain, front);
  lum::FlushOnFatalSignals();
  // Recorded before anything can call a peer: every outbound request names the version in its User-Agent.
  vela::SysVer(tolva::kBuildNumber, tolva::kBuildCommit);

  tolva::ServiceConfig cfg;
  try {
    cfg = tolva::LoadServiceConfig(cl.conf);
  } catch (const vela::FileNotFound& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fprintf(stderr, "ERROR: configuration '%s' not found\n", cl.conf.c_str());
    return 1;
  } catch (const std::exception&) {
    reportStartFailure();
    return 1;
  }

  Wired wired;
  try {
    wired = wire(cfg, drain);
    act::Trace();  // reads the debug information for call traces now, not on the first failure under load
    // The listener's pre-stage starts the console's token check on the I/O threads before the handler.
    const vela::FrontHooks hooks{wired.ums->TokenPrestage(), usermgr::RunsInlineOnceChecked};
    front->Serve(cfg.Config, hooks);
  } catch (...) {
    reportStartFailure();
    return 1;
  }
  // The listener has drained after a stop signal. A merge still running ends before its next chunk and leaves
  // no partial file; the firmware module's queued check records are written (within its own short limit); the
  // queued API-log records are shipped; the log is written out. Threads of other modules still run, so the
  // process ends here without running static destructors under them.
  if (!wired.uploader->StopMerges(kMergeLimit)) lum::Log("a merge was still running at the stop");
  if (const std::uint64_t lost = wired.firmware->Stop()) {
    lum::Log("firmware check records not written at the stop", "n", std::to_string(lost));
  }
  if (!vela::DrainApiLog(kApiLogLimit)) lum::Log("API-log records still unsent at the stop");
  lum::Log("stopped");
  lum::Flush();
  std::fflush(stdout);
  std::_Exit(0);
}
