#include "fwmgr/fwmgr.h"

#include <algorithm>

#include "act/act.h"
#include "base/ident.h"
#include "fwmgr/internal/fleet_view.h"
#include "fwmgr/internal/rollout.h"
#include "fwmgr/internal/schema.h"
#include "fwmgr/internal/state.h"
#include "sqo/ddl.h"
#include "sqo/sqo.h"
#include "zep/context.h"

namespace fwmgr {

const std::vector<std::pair<std::string, std::string>> kDefaultRoutes = {
    {"fw_dl", "/api/ui/fw"},
    {"uifwver", "/api/ui/fw/ver"},
    {"uifwvers", "/api/ui/fw/vers"},
    {"pub_fw", "/api/ui/pub/fw"},
    {"pub_fw_device", "/api/ui/pub/fw/device"},
    {"interim", "/api/fwver/interim"},
    {"fwupd", "/api/fwupd"},
    {"artifacts", "/api/fwver/artifacts"},
    {"fwver", "/api/fwver"},
    {"fwvers", "/api/fwvers"},
    {"updfw", "/api/upd/fw"},
    {"pub_fw_rollout", "/api/ui/pub/fw/rollout"},
    {"fleet", "/api/ui/fleet"},
    {"fleet_device", "/api/ui/fleet/device"},
};

// The sixth table holds the synchroniser's lease, so that only one process of several sharing the database
// runs a pass; then what the devices run, how their updates went, the staged rollouts and the devices per
// version.
const std::map<std::string, std::string> kDefaultTables = {
    {"rel_fw", "rel_fw"},
    {"pub_fw", "pub_fw"},
    {"pub_fw_device", "pub_fw_device"},
    {"fwver_interim", "fwver_interim"},
    {"fwver_mismatch", "fwver_mismatch"},
    {"fwmgr_lease", "fwmgr_lease"},
    {"fw_device", "fw_device"},
    {"fw_outcome", "fw_outcome"},
    {"fw_rollout", "fw_rollout"},
    {"fw_fleet", "fw_fleet"},
    {"fw_fleet_distrib", "fw_fleet_distrib"},
};

namespace internal {

sqo::DB& State::Db() const {
  act::Assert(deps.db != nullptr, "fwmgr: no database");
  return *deps.db;
}

const std::string& State::Table(const std::string& key) const {
  auto& map = tables.empty() ? kDefaultTables : tables;
  auto it = map.find(key);
  act::Assert(it != map.end(), "fwmgr: unknown table key '" + key + "'");
  return it->second;
}

const lum::Logger& State::Log() const {
  static const lum::Logger fallback = lum::NewLogger();
  return log ? *log : fallback;
}

std::string State::BoardSerial(const zep::Request& r, const std::string& serial) const {
  return deps.boardSerial ? deps.boardSerial(zep::TraceParentOf(r), serial) : serial;
}

zep::Action TokenCheck(const State& s) {
  if (s.deps.tokenCheck) return s.deps.tokenCheck;
  return [](zep::Args&, zep::ResponseWriter&, zep::Request&) -> zep::Result { return zep::Next{}; };
}

namespace {

// Table names enter statement texts, so only plain identifiers are accepted from the configuration.
void checkTableName(const std::string& key, const std::string& name) {
  const bool ok = base::IsIdentifier(name, 64);
  act::Assert(ok, "fwmgr: invalid table name '" + name + "' for '" + key + "'");
}

std::string fillPlaceholders(std::string text, const std::map<std::string, std::string>& tables) {
  for (const auto& [key, name] : tables) {
    const std::string mark = "{{" + key + "}}";
    // The search resumes behind the inserted name, so replaced text is not scanned again. The
    // closing braces belong to the mark, so the key pub_fw does not match inside
    // {{pub_fw_device}}.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + name.size())) {
      text.replace(at, mark.size(), name);
    }
  }
  return text;
}

}  // namespace
}  // namespace internal

Module::Module(Deps deps, const std::optional<Options>& options) : state_(std::make_shared<internal::State>()) {
  using namespace internal;
  act::Assert(deps.db != nullptr, "fwmgr: no database");
  State& s = *state_;
  s.log = std::make_shared<const lum::Logger>(lum::NewLogger(lum::WithBaseName("fwmgr")));
  for (const auto& [key, path] : kDefaultRoutes) s.routes[key] = path;
  s.tables = kDefaultTables;
  if (options) {
    for (const auto& [key, name] : options->Tables) s.tables[key] = name;
    for (const auto& [key, path] : options->Routes) s.routes[key] = path;
    s.opts = *options;
  }
  for (const auto& [key, name] : s.tables) checkTableName(key, name);
  for (const auto* host : {&deps.ownerTable, &deps.distributorTable}) {
    if (!host->empty()) checkTableName("host", *host);
  }
  s.deps = std::move(deps);

  sqo::Tx tx = sqo::Begin(s.Db());
  for (const auto& file : EmbeddedSchema()) sqo::Exec(tx, fillPlaceholders(file.text, s.tables));
  tx.Done();
  // The gray list pages by update time; a table made before that index existed gets it here.
  sqo::EnsureIndex(s.Db(), s.tables.at("pub_fw_device"), "idx_updated", "`updated`");
  // The fleet view counts devices not seen for some days off this index alone, model by model; the index on
  // the last-seen time alone is no longer read, and every write of that time kept it up.
  sqo::EnsureIndex(s.Db(), s.tables.at("fw_device"), "idx_model_seen", "`model`, `last_seen`");
  sqo::DropIndexIfPresent(s.Db(), s.tables.at("fw_device"), "idx_last_seen");
  // Devices per distributor: the serial each device sent and the owner it leads to.
  sqo::EnsureColumn(s.Db(), s.tables.at("fw_device"), "device_sn", "varchar(64) NULL COMMENT '检查时上报的序列号'");
  sqo::EnsureColumn(s.Db(), s.tables.at("fw_device"), "distrib",
                    "bigint NOT NULL DEFAULT 0 COMMENT '所属渠道商（0：未知）'");
  // The gray list's total without a filter, kept instead of counted.
  s.grayTally = sqo::EnsureTally(s.Db(), s.tables.at("pub_fw_device"));

  StartSync(state_);
  s.rollouts = std::make_unique<Rollouts>(s);
  s.rollouts->Start();
  if (s.opts.Record) {
    const std::chrono::seconds failAfter(s.opts.FailAfter > 0 ? s.opts.FailAfter : 6 * 3600);
    s.recorder = std::make_unique<FleetRecorder>(FleetTableSink(s, failAfter), FleetRecorder::Limits{}, s.log);
    s.recorder->Start();
  }
}

Module::~Module() {
  Stop();
}

std::uint64_t Module::Stop() {
  internal::State& s = *state_;
  s.stopped.Raise();
  // The timer first, so that no rollout move begins while the stop goes on.
  if (s.rollouts) s.rollouts->Stop();
  return s.recorder ? s.recorder->Stop() : 0;
}

namespace internal {
namespace {

FleetViewDeps fleetViewDeps(const std::shared_ptr<const State>& s) {
  FleetViewDeps deps;
  deps.db = [s]() -> sqo::DB& { return s->Db(); };
  deps.table = [s](const std::string& key) -> const std::string& { return s->Table(key); };
  deps.distributors = s->deps.distributorTable;
  deps.guard = {TokenCheck(*s)};
  deps.stage = [s](const std::string& target) -> std::optional<zep::Json> {
    if (!s->rollouts) return std::nullopt;
    for (const auto& r : s->rollouts->Rows()) {
      if (r.ver != target) continue;
      const std::optional<Gate> gate = GateOf(r);
      return zep::Json{{"stage", r.stage + 1},
                       {"stages", r.stages.size()},
                       {"state", std::string(Name(r.state))},
                       {"percent", gate ? gate->inBelow / 100 : 100}};
    }
    return std::nullopt;
  };
  return deps;
}

std::shared_ptr<zep::API> fleetAPI(const std::shared_ptr<const State>& s, const std::string& path) {
  return FleetSummaryAPI(path, fleetViewDeps(s));
}

std::shared_ptr<zep::API> fleetDeviceAPI(const std::shared_ptr<const State>& s, const std::string& path) {
  return FleetDevicesAPI(path, fleetViewDeps(s));
}

}  // namespace
}  // namespace internal

void Module::RegisterAPIs(zep::Mux& mux) const {
  using namespace internal;
  using Builder = std::shared_ptr<zep::API> (*)(const std::shared_ptr<const State>&, const std::string&);
  static const std::map<std::string, Builder> builders = {
      {"fw_dl", downloadAPI},     {"uifwver", uiVersionsAPI},     {"uifwvers", uiVersionListAPI},
      {"pub_fw", publishAPI},     {"pub_fw_device", grayAPI},     {"interim", interimAPI},
      {"fwupd", fwupdAPI},        {"artifacts", artifactsAPI},    {"fwver", fwverAPI},
      {"fwvers", fwversAPI},      {"updfw", updfwAPI},        {"pub_fw_rollout", rolloutAPI},
      {"fleet", fleetAPI},        {"fleet_device", fleetDeviceAPI},
  };
  const auto& routes = state_->routes;
  for (const auto& [key, def] : kDefaultRoutes) {
    auto it = routes.find(key);
    const std::string& path = it == routes.end() ? def : it->second;
    if (path.empty()) continue;
    zep::Register(builders.at(key)(state_, path), &mux);
  }
}

const std::string& Module::TableName(const std::string& key) const {
  return state_->Table(key);
}

}  // namespace fwmgr
