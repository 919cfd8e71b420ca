/*
 * Sets up the HTTP listener and runs it until it is told to stop. PrepareHTTP completes the
 * service identity in the settings, registers the console, version and catalogue endpoints,
 * installs the failure report hook and turns the settings into server options. Serve calls it,
 * starts the server and sleeps on a condition variable; Stop, called from another thread, drains
 * the server and wakes it, with a mutex guarding what the two share. The core version has to be
 * recorded before PrepareHTTP, which copies it into the reply fields and the version answer.
 */
#include "vela/front.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "act/act.h"
#include "base/ascii.h"
#include "lum/lum.h"
#include "vela/apilog.h"
#include "vela/internal/flood_log.h"
#include "zep/api.h"
#include "zep/catalogue.h"
#include "zep/metrics.h"
#include "zep/mux.h"
#include "zep/server.h"
#include "zep/static_files.h"

namespace vela {
namespace fs = std::filesystem;

namespace {
std::mutex gVerMu;
std::string gSysVer;

std::string hostName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, so a name cut short still ends in a null. On
  // failure the result is empty and the address is left out of the reply fields.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

std::string SysVer() {
  std::lock_guard lock(gVerMu);
  return gSysVer;
}

// Build "12", commit "ab3" and branch "dev" give "V12.ab3/dev"; an empty branch or "master" gives
// "V12.ab3". A later call replaces the text.
std::string SysVer(const std::string& build, const std::string& commit, const std::string& branch) {
  std::lock_guard lock(gVerMu);
  gSysVer = "V" + build + "." + commit;
  if (!branch.empty() && branch != "master") gSysVer += "/" + branch;
  return gSysVer;
}

// The checks take an error code so that a file system error does not throw. A file that cannot be
// opened gives a message in place of the version, and the version endpoint then shows it.
std::string GuiVersion(const std::string& guiPath) {
  std::error_code ec;
  if (!fs::is_directory(guiPath, ec)) return "";
  fs::path file = fs::path(guiPath) / "VERSION";
  if (!fs::exists(file, ec)) return "unknown";
  std::ifstream in(file);
  if (!in) return "open " + file.string() + ": cannot read";
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(base::TrimASCII(ss.str(), base::kCSpace));
}

std::unique_ptr<zep::Server> PrepareHTTP(Config& cfg, const FrontHooks& hooks) {
  std::string gui;
  std::error_code ec;
  bool console = !cfg.GUIPath.empty() && fs::is_directory(cfg.GUIPath, ec);
  if (console) {
    gui = GuiVersion(cfg.GUIPath);
    auto api = zep::API::New("/");
    // Unknown paths end at the console's index page, as a single-page application needs; failures other than a
    // missing file are raised and answered by the framework.
    auto files = zep::FileServer(cfg.GUIPath, {.missingServesRoot = true, .raiseErrors = true});
    api->Handle(zep::Handler("*").Hidden().WithActions(
        {[files](zep::Args&, zep::ResponseWriter& w, zep::Request& r) -> zep::Result {
          files(w, r);
          return zep::Done{};
        }}));
    zep::Register(api);
  }

  // These are written back into the caller's settings, and before StartApiLog, which is handed the
  // same object. The version is overwritten each time; a configured name or address is kept.
  cfg.Service.Version = SysVer();
  if (cfg.Service.Name.empty()) cfg.Service.Name = ProgramName();
  if (cfg.Service.Address.empty()) cfg.Service.Address = hostName();
  std::map<std::string, std::string> fields{{"service", cfg.Service.Name}, {"version", cfg.Service.Version}};
  if (!cfg.Service.Environ.empty()) fields["environ"] = cfg.Service.Environ;
  if (!cfg.Service.Address.empty()) fields["address"] = cfg.Service.Address;
  zep::SetFixedReplyFields(fields);
  StartApiLog(cfg);

  // The hook runs inside the handler's catch, so the exception being handled tells what failed: an overloaded
  // database fails every request at once, and a call trace for each would rotate the log away in minutes.
  static internal::FloodLog flood([](const std::string& line) { lum::Log(line); });
  // The hook outlives this call, so it captures nothing and uses the static `flood`. A flooding
  // failure is noted by its text without the trace; others are logged with one line per trace
  // entry.
  zep::SetFailureReportHook([](const std::string& text, const std::vector<std::string>& trace) {
    if (auto kind = internal::FloodKind(std::current_exception())) return flood.Note(*kind, text);
    std::string line = text;
    for (const auto& t : trace) line += "\n- " + t;
    lum::Log(line);
  });

  auto version = zep::API::New("/api/version");
  version->Handle(zep::Handler("GET")
                      .WithHelp("Version of the service and of its console")
                      .WithActions({[data = zep::Json{{"core", SysVer()}, {"gui", gui}}](
                                        zep::Args&, zep::ResponseWriter&, zep::Request&) -> zep::Result {
                        return zep::Reply::New(200).WithData(data);  // the versions are fixed at start-up
                      }}));
  version->RunInline();  // answers from memory
  zep::Register(version);

  bool debug = cfg.Logging && cfg.Logging->Debug;
  zep::SetDebug(debug);
  zep::SetCors(debug ? zep::AllowAll() : zep::SameOrigin(cfg.CORS));
  zep::Register(zep::NewCatalogue(debug));

  zep::ServerOptions opts;
  // TLS needs both files; with just one of them the listener speaks plain HTTP and its default
  // port is 80.
  bool tls = !cfg.TLSCert.empty() && !cfg.TLSPKey.empty();
  if (tls) {
    opts.certFile = cfg.TLSCert;
    opts.keyFile = cfg.TLSPKey;
  }
  // The first positive port wins: HttpPort 0 with Port 8080 gives 8080, and with neither set TLS
  // decides between 443 and 80.
  int port = cfg.HttpPort > 0 ? cfg.HttpPort : cfg.Port > 0 ? cfg.Port : (tls ? 443 : 80);
  opts.port = static_cast<std::uint16_t>(port);
  opts.prestage = hooks.prestage;
  // The host's test is copied in, as the server outlives `hooks`. It may be empty, and calling an
  // empty function would throw, so it is checked first; it is asked just for requests already
  // prepared.
  opts.runInline = [once = hooks.inlineOnceReady](const zep::Request& r) {
    return zep::RunsInline(r.path) || (once && r.prepared && once(r));
  };
  // Checked before the cast below, which would turn a negative cap into a huge one.
  act::Assert(cfg.MaxBody > 0, "config: max_body must be positive");
  opts.bodyLimit = static_cast<std::size_t>(cfg.MaxBody);
  opts.bodyLimitFor = [](const std::string& path) { return zep::DefaultMux().BodyLimitFor(path); };
  // Without an `http` section the defaults of ServerOptions apply, not those of HttpConfig.
  if (cfg.Http) {
    opts.minSendRate = static_cast<std::size_t>(cfg.Http->MinRate);
    opts.minRateWindow = std::chrono::seconds(cfg.Http->MinRateWindow);
    opts.ioThreads = static_cast<int>(cfg.Http->IoThreads);
    opts.contextPerThread = cfg.Http->ContextPerThread;
    opts.reusePort = cfg.Http->ReusePort;
  }
  opts.bodyReader = [](const zep::Request& head) { return zep::DefaultMux().BodyReaderFor(head); };
  zep::RaiseOpenFilesLimit();
  auto server = std::make_unique<zep::Server>(opts, zep::DefaultMux().AsHandler());
  server->Listen();
  return server;
}

void Front::Serve(Config& cfg, const FrontHooks& hooks) {
  zep::metrics::SetEnabled(cfg.Metrics.value_or(true));
  auto server = PrepareHTTP(cfg, hooks);
  std::printf("start %s service on port %u\n", server->Tls() ? "https" : "http", server->Port());
  // Output to a pipe or file is buffered in full, so without the flush the start line could stay
  // unseen while the service runs.
  std::fflush(stdout);
  // The collector holds a bare pointer to the server, so it must be removed before `server` is
  // destroyed at the end of this function.
  const int collector = zep::metrics::AddCollector([s = server.get()](std::vector<zep::metrics::Sample>& out) {
    const zep::WorkerPool::Load l = s->Load();
    out.push_back({"worker_pool_queued", "Requests waiting for a handler thread.", "gauge",
                   static_cast<double>(l.queued)});
    out.push_back({"worker_pool_busy_threads", "Handler threads running a request.", "gauge",
                   static_cast<double>(l.busy)});
    out.push_back({"worker_pool_running_threads", "Busy handler threads not (yet) counted as long-running.",
                   "gauge", static_cast<double>(l.running)});
    out.push_back({"worker_pool_running_limit",
                   "Handler threads that may run at once now (more while requests wait and the cores idle).",
                   "gauge", static_cast<double>(l.limit)});
    out.push_back({"worker_pool_threads", "Handler threads in the pool.", "gauge", static_cast<double>(l.threads)});
    out.push_back({"http_slow_clients_total", "Connections cut off for taking a response under the minimum rate.",
                   "counter", static_cast<double>(s->SlowClients())});
  });
  server->Start();
  std::unique_lock lock(mu_);
  serving_ = server.get();
  // Waiting releases the mutex, which lets Stop in; the condition guards against spurious
  // wake-ups.
  stopped_.wait(lock, [this] { return stop_; });
  // Cleared under the lock while the server still exists, so a later Stop finds nothing instead of
  // a dangling pointer.
  serving_ = nullptr;
  lock.unlock();
  zep::metrics::RemoveCollector(collector);
}

// The mutex is held through the drain, so Serve cannot wake and destroy the server while it is in
// use. A call before Serve has set `serving_` leaves `stop_` false and has to be repeated. Once
// set, `stop_` is not cleared, so a Front serves once.
std::optional<int> Front::Stop(std::chrono::milliseconds grace) {
  std::lock_guard lock(mu_);
  if (!serving_) return std::nullopt;
  const int left = serving_->Drain(grace);
  stop_ = true;
  stopped_.notify_all();
  return left;
}

}  // namespace vela
