// tolva: the back-office service. Start-up runs in a fixed order; any failure stops the process.
#include <pthread.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "act/act.h"
#include "erp/erp.h"
#include "fwmgr/fwmgr.h"
#include "hoist/hoist.h"
#include "lum/lum.h"
#include "tolva/admin.h"
#include "tolva/app.h"
#include "tolva/build_version.h"
#include "tolva/config.h"
#include "tolva/device.h"
#include "tolva/memory.h"
#include "tolva/ops.h"
#include "tolva/seed.h"
#include "tolva/upload.h"
#include "usermgr/usermgr.h"
#include "vela/apilog.h"
#include "vela/front.h"
#include "vela/i18n.h"
#include "vela/oplog.h"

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
constexpr auto kStopLimit = tolva::kUnreadyLimit + kDrainLimit + kMergeLimit + kApiLogLimit + 5s;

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
void stopOnSignals() {
  sigemptyset(&gStopSignals);
  sigaddset(&gStopSignals, SIGTERM);
  sigaddset(&gStopSignals, SIGINT);
  sigaddset(&gStopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &gStopSignals, nullptr);
  std::thread([] {
    int sig = 0;
    if (sigwait(&gStopSignals, &sig) != 0) return;
    lum::Log("stop signal received; draining", "signal", strsignal(sig));
    std::thread([sig] {
      // Balancers see the instance unready while its listener still takes their probes and requests.
      tolva::BeginDrain();
      tolva::AwaitBalancers();
      std::optional<int> left = vela::StopHTTP(kDrainLimit);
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

// The firmware module's options as the loader completed them.
fwmgr::Options firmwareOptions(const tolva::FwMgrOptions& c) {
  fwmgr::Options o;
  o.Routes = c.Routes;
  o.Tables = c.Tables;
  o.Licmgr = c.Licmgr;
  o.DomainPfx = c.DomainPfx;
  o.PreDir = c.PreDir;
  o.FwDir = c.FwDir;
  o.SyncEvery = c.SyncEvery;
  o.Record = c.Record;
  o.FailAfter = c.FailAfter;
  o.QueryBoardSnFunc = [](const std::string& traceParent, const std::string& sn) {
    return erp::QueryBoardSN(traceParent, sn);
  };
  return o;
}

// The firmware module's access hooks: the token check, the role check and the caller's roles and name.
void fillFirmwareHooks() {
  fwmgr::TokenAction = usermgr::ValidateToken;
  fwmgr::GrayRole = usermgr::kGrayRole;
  fwmgr::RoleIsFunc = [](std::vector<fwmgr::Role> roles) { return usermgr::RoleIs(std::move(roles)); };
  fwmgr::RolesFunc = [](const zep::Args& args) { return usermgr::RolesFunc(args); };
  fwmgr::UserFunc = [](const zep::Args& args) {
    auto u = usermgr::UserFunc(args);
    return u ? fwmgr::User{u->ID, u->Name} : fwmgr::User{};
  };
}

}  // namespace

int main(int argc, char** argv) {
  // The service's own APIs are declared before anything else; nothing is served until the front starts.
  tolva::RegisterOpsAPIs();
  vela::RegisterOpLogAPIs();
  tolva::RegisterDeviceAPIs();
  tolva::RegisterAdminAPIs();
  tolva::RegisterAppAPIs();
  tolva::RegisterAppPubAPIs();
  usermgr::RegisterAPIs();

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
  stopOnSignals();
  lum::FlushOnFatalSignals();
  // Recorded before anything can call a peer: every outbound request names the version in its User-Agent.
  vela::SysVer(tolva::kBuildNumber, tolva::kBuildCommit);

  tolva::ServiceConfig cfg;
  try {
    tolva::LoadServiceConfig(cl.conf, cfg);
  } catch (const vela::FileNotFound& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fprintf(stderr, "ERROR: configuration '%s' not found\n", cl.conf.c_str());
    return 1;
  } catch (const std::exception& e) {
    act::Error err = act::ToError(std::current_exception());
    std::string text = err.message();
    for (const auto& f : err.trace().Lines()) text += "\n- " + f;
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  }

  try {
    if (auto err = vela::InitI18N(cfg.Config.DB, "lang", "zh_CN", tolva::kDefaultMessages)) throw *err;
    if (auto err = vela::InitOpLogger(cfg.Config.DB, "oplog", cfg.OplogKeep)) throw *err;
    fwmgr::Init(cfg.Config.DB, firmwareOptions(cfg.FwMgr));
    fillFirmwareHooks();
    fwmgr::RegisterAPIs();
    tolva::InitDevices(cfg.Config.DB);
    tolva::InitApps({cfg.Config.DB, cfg.Config.Upload->Store, cfg.AppDir, cfg.DomainPfx});
    tolva::InstallUploads(cfg);
    erp::Config erpSettings;
    erpSettings.Addr = cfg.Erp.Addr;
    erpSettings.ApiKey = cfg.Erp.ApiKey;
    erpSettings.ApiSecret = cfg.Erp.ApiSecret;
    erpSettings.TotpSecret = cfg.Erp.TotpSecret;
    erp::Init(erpSettings);
    tolva::InitOps(cfg.Config.DB, cfg.TrustedNets);
    tolva::StartMemoryReturn();
    act::Trace();  // reads the debug information for call traces now, not on the first failure under load
    vela::StartHTTP(cfg.Config);
  } catch (...) {
    act::Error err = act::ToError(std::current_exception());
    std::string text = err.message();
    for (const auto& f : err.trace().Lines()) text += "\n- " + f;
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  }
  // The listener has drained after a stop signal. A merge still running ends before its next chunk and leaves
  // no partial file; the queued API-log records are shipped; the log is written out. Threads of other modules
  // still run, so the process ends here without running static destructors under them.
  if (!hoist::StopMerges(kMergeLimit)) lum::Log("a merge was still running at the stop");
  if (!vela::DrainApiLog(kApiLogLimit)) lum::Log("API-log records still unsent at the stop");
  lum::Log("stopped");
  lum::Flush();
  std::fflush(stdout);
  std::_Exit(0);
}
