#include "tolva/ops.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "act/act.h"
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

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct Ops::State {
  std::shared_ptr<sqo::DB> db;
  std::shared_ptr<zep::NetRange> trusted;
  std::shared_ptr<Drain> drain;
  // The ping in flight or last made (see pingDatabase), and the cause of the last failure logged.
  std::mutex pingMu;
  std::shared_future<std::string> pending;
  std::mutex causeMu;
  std::string lastCause;
};

namespace {

using State = Ops::State;

zep::Reply text(int status, std::string body) {
  return zep::Reply::NewRaw(status).WithRawData(std::move(body) + "\n").WithMime("text/plain; charset=utf-8");
}

// Pings the database on a thread of its own and waits for it at most kPingLimit. A ping that does not come back
// is not repeated: later probes wait for the same one, so a frozen database holds one thread, not one per probe.
std::string pingDatabase(const std::shared_ptr<State>& s) {
  std::shared_future<std::string> ping;
  {
    std::lock_guard lock(s->pingMu);
    if (!s->pending.valid() || s->pending.wait_for(0s) == std::future_status::ready) {
      auto promise = std::make_shared<std::promise<std::string>>();
      s->pending = promise->get_future().share();
      std::thread([s, promise] {
        // Any client may ask for readiness: the driver's text (it names the database's address) goes to the log
        // only, once per change, as probes come several times a second.
        auto failed = [&](const std::string& cause) {
          {
            std::lock_guard lock(s->causeMu);
            if (cause != s->lastCause) {
              s->lastCause = cause;
              lum::Log("readiness: the database ping failed", "error", cause);
            }
          }
          promise->set_value("ping failed");
        };
        try {
          s->db->Ping();
          {
            std::lock_guard lock(s->causeMu);
            s->lastCause.clear();
          }
          promise->set_value("");
        } catch (const std::exception& e) {
          failed(e.what());
        } catch (...) {
          failed("unknown fault");
        }
      }).detach();
    }
    ping = s->pending;
  }
  if (ping.wait_for(kPingLimit) != std::future_status::ready) return "no answer within 2 s";
  return ping.get();
}

zep::Result healthz(zep::Args&, zep::ResponseWriter&, zep::Request&) { return text(200, "ok"); }

bool erpLoggedIn() { return !erp::Default().Token().empty(); }

zep::Result readyz(const std::shared_ptr<State>& s) {
  if (s->drain->Probed()) return text(503, "draining");
  if (!s->db) return text(503, "starting");
  Readiness r = JudgeReadiness(pingDatabase(s), erpLoggedIn(), false);
  return text(r.status, std::move(r.body));
}

zep::Result metricsPage(const State& s, zep::Request& r) {
  // Through proxies on trusted addresses the forwarded client counts, so the page does not leak outward.
  if (!zep::IsTrustedClientChain(s.trusted.get(), r)) return text(403, "Forbidden");
  return zep::Reply::NewRaw(200).WithRawData(zep::metrics::Render()).WithMime(zep::metrics::kContentType);
}

void dbSamples(const State& st, std::vector<zep::metrics::Sample>& out) {
  out.push_back({"erp_logged_in", "1 while the ERP login holds; 0: degraded, ERP calls fail but the rest serves.",
                 "gauge", erpLoggedIn() ? 1.0 : 0.0});
  out.push_back({"draining", "1 once a stop began: readiness answers 503 until the process ends.", "gauge",
                 st.drain->On() ? 1.0 : 0.0});
  if (!st.db) return;
  const sqo::DB::Stats s = st.db->GetStats();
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

Ops::Ops(std::shared_ptr<sqo::DB> db, const std::vector<std::string>& trustedNets, std::shared_ptr<Drain> drain)
    : state_(std::make_shared<State>()) {
  act::Assert(drain != nullptr, "ops: no drain");
  state_->db = std::move(db);
  state_->trusted = std::make_shared<zep::NetRange>(trustedNets);
  state_->drain = std::move(drain);
  collector_ = zep::metrics::AddCollector(
      [s = state_](std::vector<zep::metrics::Sample>& out) { dbSamples(*s, out); });
}

Ops::~Ops() { zep::metrics::RemoveCollector(collector_); }

void Ops::RegisterAPIs(zep::Mux& mux) const {
  auto health = zep::API::New("/healthz");
  health->Handle(zep::Handler("GET").WithHelp("Liveness probe: the process answers").WithActions({healthz}));
  health->RunInline();  // answers from memory
  zep::Register(health, &mux);

  auto ready = zep::API::New("/readyz");
  ready->Handle(zep::Handler("GET")
                    .WithHelp("Readiness probe: the database answers and no stop began; otherwise 503 with the "
                              "cause. A lost ERP login is reported as degraded with 200")
                    .WithActions({[s = state_](zep::Args&, zep::ResponseWriter&, zep::Request&) {
                      return readyz(s);
                    }}));
  zep::Register(ready, &mux);

  auto metrics = zep::API::New("/metrics");
  metrics->Handle(zep::Handler("GET")
                      .WithHelp("Metrics in the Prometheus text format; loopback and the configured networks only")
                      .WithActions({[s = state_](zep::Args&, zep::ResponseWriter&, zep::Request& r) {
                        return metricsPage(*s, r);
                      }}));
  zep::Register(metrics, &mux);
}

Readiness JudgeReadiness(const std::string& dbError, bool erpLoggedIn, bool draining) {
  if (draining) return {503, "draining"};
  if (!dbError.empty()) return {503, "database: " + dbError};
  if (!erpLoggedIn) return {200, "ready, degraded: erp: not logged in"};
  return {200, "ready"};
}

bool Drain::Probed() {
  lastProbe_.store(nowNanos());
  if (!on_.load()) return false;
  {
    std::lock_guard lock(mu_);
    ++unreadyAnswers_;
  }
  seen_.notify_all();
  return true;
}

void Drain::AwaitBalancers() {
  const std::int64_t last = lastProbe_.load();
  if (last == 0 || nowNanos() - last > std::chrono::duration_cast<std::chrono::nanoseconds>(kWatched).count()) return;
  std::unique_lock lock(mu_);
  seen_.wait_for(lock, kUnreadyLimit, [this] { return unreadyAnswers_ >= kUnreadyProbes; });
}

}  // namespace tolva
