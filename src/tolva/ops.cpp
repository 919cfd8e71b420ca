#include "tolva/ops.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "erp/erp.h"
#include "lum/lum.h"
#include "sqo/sqo.h"
#include "zep/api.h"
#include "zep/context.h"
#include "zep/metrics.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

// A readiness probe answers within this time even when the database does not.
constexpr auto kPingLimit = 2s;

// A balancer that probed within this time is watching; a drain waits until it saw enough "draining" answers to
// take the instance out (haproxy marks a server down after `fall` failed checks, 3 by default), at most this long.
constexpr auto kWatched = 10s;
constexpr int kUnreadyProbes = 3;

struct Drain {
  std::atomic<bool> on{false};
  std::atomic<std::int64_t> lastProbe{0};  // steady-clock nanoseconds of the last readiness probe; 0: none yet
  std::mutex mu;
  std::condition_variable seen;
  int unreadyAnswers = 0;  // under mu
};
Drain gDrain;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct OpsState {
  std::shared_ptr<sqo::DB> db;
  std::shared_ptr<zep::NetRange> trusted;
  int collector = 0;
};
OpsState gOps;  // written by InitOps before the listener starts, read-only afterwards

zep::Reply text(int status, std::string body) {
  return zep::Reply::NewRaw(status).WithRawData(std::move(body) + "\n").WithMime("text/plain; charset=utf-8");
}

// Pings the database on a thread of its own and waits for it at most kPingLimit. A ping that does not come back
// is not repeated: later probes wait for the same one, so a frozen database holds one thread, not one per probe.
std::string pingDatabase() {
  static std::mutex mu;
  static std::shared_future<std::string> pending;
  std::shared_future<std::string> ping;
  {
    std::lock_guard lock(mu);
    if (!pending.valid() || pending.wait_for(0s) == std::future_status::ready) {
      auto promise = std::make_shared<std::promise<std::string>>();
      pending = promise->get_future().share();
      std::thread([db = gOps.db, promise] {
        // Any client may ask for readiness: the driver's text (it names the database's address) goes to the log
        // only, once per change, as probes come several times a second.
        static std::mutex causeMu;
        static std::string lastCause;
        auto failed = [&](const std::string& cause) {
          {
            std::lock_guard lock(causeMu);
            if (cause != lastCause) {
              lastCause = cause;
              lum::Log("readiness: the database ping failed", "error", cause);
            }
          }
          promise->set_value("ping failed");
        };
        try {
          db->Ping();
          {
            std::lock_guard lock(causeMu);
            lastCause.clear();
          }
          promise->set_value("");
        } catch (const std::exception& e) {
          failed(e.what());
        } catch (...) {
          failed("unknown fault");
        }
      }).detach();
    }
    ping = pending;
  }
  if (ping.wait_for(kPingLimit) != std::future_status::ready) return "no answer within 2 s";
  return ping.get();
}

zep::Result healthz(zep::Args&, zep::ResponseWriter&, zep::Request&) { return text(200, "ok"); }

bool erpLoggedIn() { return !erp::Default().Token().empty(); }

zep::Result readyz(zep::Args&, zep::ResponseWriter&, zep::Request&) {
  gDrain.lastProbe.store(nowNanos());
  if (gDrain.on.load()) {
    {
      std::lock_guard lock(gDrain.mu);
      ++gDrain.unreadyAnswers;
    }
    gDrain.seen.notify_all();
    return text(503, "draining");
  }
  if (!gOps.db) return text(503, "starting");
  Readiness r = JudgeReadiness(pingDatabase(), erpLoggedIn(), false);
  return text(r.status, std::move(r.body));
}

zep::Result metricsPage(zep::Args&, zep::ResponseWriter&, zep::Request& r) {
  // Through proxies on trusted addresses the forwarded client counts, so the page does not leak outward.
  if (!zep::IsTrustedClientChain(gOps.trusted.get(), r)) return text(403, "Forbidden");
  return zep::Reply::NewRaw(200).WithRawData(zep::metrics::Render()).WithMime(zep::metrics::kContentType);
}

void dbSamples(std::vector<zep::metrics::Sample>& out) {
  out.push_back({"erp_logged_in", "1 while the ERP login holds; 0: degraded, ERP calls fail but the rest serves.",
                 "gauge", erpLoggedIn() ? 1.0 : 0.0});
  out.push_back({"draining", "1 once a stop began: readiness answers 503 until the process ends.", "gauge",
                 gDrain.on.load() ? 1.0 : 0.0});
  if (!gOps.db) return;
  const sqo::DB::Stats s = gOps.db->GetStats();
  out.push_back({"db_pool_open_connections", "Database connections open, in use or idle.", "gauge",
                 static_cast<double>(s.open)});
  out.push_back({"db_pool_in_use_connections", "Database connections running a statement or transaction.",
                 "gauge", static_cast<double>(s.in_use)});
  out.push_back({"db_pool_idle_connections", "Database connections open and idle.", "gauge",
                 static_cast<double>(s.idle)});
  out.push_back({"db_pool_waits_total", "Times a caller waited for a free database connection.", "counter",
                 static_cast<double>(s.wait_count)});
  out.push_back({"db_pool_refused_total", "Callers refused because too many used or waited for the database.",
                 "counter", static_cast<double>(s.busy_refused)});
  out.push_back({"db_pool_fail_fast_total",
                 "Statements refused at once because the database had stopped answering.", "counter",
                 static_cast<double>(s.fail_fast_refused)});
}

}  // namespace

void RegisterOpsAPIs() {
  auto health = zep::API::New("/healthz");
  health->Handle(zep::Handler("GET").WithHelp("Liveness probe: the process answers").WithActions({healthz}));
  health->RunInline();  // answers from memory
  zep::Register(health);

  auto ready = zep::API::New("/readyz");
  ready->Handle(zep::Handler("GET")
                    .WithHelp("Readiness probe: the database answers and no stop began; otherwise 503 with the "
                              "cause. A lost ERP login is reported as degraded with 200")
                    .WithActions({readyz}));
  zep::Register(ready);

  auto metrics = zep::API::New("/metrics");
  metrics->Handle(zep::Handler("GET")
                      .WithHelp("Metrics in the Prometheus text format; loopback and the configured networks only")
                      .WithActions({metricsPage}));
  zep::Register(metrics);
}

Readiness JudgeReadiness(const std::string& dbError, bool erpLoggedIn, bool draining) {
  if (draining) return {503, "draining"};
  if (!dbError.empty()) return {503, "database: " + dbError};
  if (!erpLoggedIn) return {200, "ready, degraded: erp: not logged in"};
  return {200, "ready"};
}

void BeginDrain() { gDrain.on.store(true); }

void AwaitBalancers() {
  const std::int64_t last = gDrain.lastProbe.load();
  if (last == 0 || nowNanos() - last > std::chrono::duration_cast<std::chrono::nanoseconds>(kWatched).count()) return;
  std::unique_lock lock(gDrain.mu);
  gDrain.seen.wait_for(lock, kUnreadyLimit, [] { return gDrain.unreadyAnswers >= kUnreadyProbes; });
}

void InitOps(std::shared_ptr<sqo::DB> db, const std::vector<std::string>& trustedNets) {
  gOps.db = std::move(db);
  gOps.trusted = std::make_shared<zep::NetRange>(trustedNets);
  if (gOps.collector == 0) gOps.collector = zep::metrics::AddCollector(dbSamples);
}

}  // namespace tolva
