#include "fwmgr/fwmgr.h"

#include <algorithm>

#include "act/act.h"
#include "base/ident.h"
#include "fwmgr/internal/fleet_view.h"
#include "fwmgr/internal/schema.h"
#include "fwmgr/internal/state.h"
#include "sqo/ddl.h"
#include "sqo/sqo.h"

namespace fwmgr {

zep::Action TokenAction = [](zep::Args&, zep::ResponseWriter&, zep::Request&) -> zep::Result {
  return zep::Next{};
};
std::function<zep::Action(std::vector<Role>)> RoleIsFunc;
std::function<Role(const zep::Args&)> RolesFunc;
std::function<User(const zep::Args&)> UserFunc;
std::uint8_t GrayRole = 0;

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
    {"fleet", "/api/ui/fleet"},
    {"fleet_device", "/api/ui/fleet/device"},
};

// The sixth table holds the synchroniser's lease, so that only one process of several sharing the database
// runs a pass; the last three what the devices run, how their updates went and the devices per version.
const std::map<std::string, std::string> kDefaultTables = {
    {"rel_fw", "rel_fw"},
    {"pub_fw", "pub_fw"},
    {"pub_fw_device", "pub_fw_device"},
    {"fwver_interim", "fwver_interim"},
    {"fwver_mismatch", "fwver_mismatch"},
    {"fwmgr_lease", "fwmgr_lease"},
    {"fw_device", "fw_device"},
    {"fw_outcome", "fw_outcome"},
    {"fw_fleet", "fw_fleet"},
};

namespace internal {

State& Module() {
  static State state;
  return state;
}

sqo::DB& Db() {
  act::Assert(Module().db != nullptr, "fwmgr: Init has not run");
  return *Module().db;
}

const std::string& Table(const std::string& key) {
  auto& tables = Module().tables.empty() ? kDefaultTables : Module().tables;
  auto it = tables.find(key);
  act::Assert(it != tables.end(), "fwmgr: unknown table key '" + key + "'");
  return it->second;
}

const lum::Logger& Log() {
  static const lum::Logger fallback = lum::NewLogger();
  return Module().log ? *Module().log : fallback;
}

std::string TraceParent(const zep::Request& r) {
  const zep::TraceContext* tc = zep::GetTraceContext(r);
  return tc ? tc->TraceParent() : std::string();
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
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + name.size())) {
      text.replace(at, mark.size(), name);
    }
  }
  return text;
}

}  // namespace
}  // namespace internal

void Init(std::shared_ptr<sqo::DB> db, const std::optional<Options>& options) {
  using namespace internal;
  act::Assert(db != nullptr, "fwmgr: no database");
  State& s = Module();
  s.log = std::make_shared<const lum::Logger>(lum::NewLogger(lum::WithBaseName("fwmgr")));
  s.routes.clear();
  for (const auto& [key, path] : kDefaultRoutes) s.routes[key] = path;
  s.tables = kDefaultTables;
  if (options) {
    for (const auto& [key, name] : options->Tables) s.tables[key] = name;
    for (const auto& [key, path] : options->Routes) s.routes[key] = path;
    s.opts = *options;
  }
  for (const auto& [key, name] : s.tables) checkTableName(key, name);
  s.db = std::move(db);

  sqo::Tx tx = sqo::Begin(*s.db);
  for (const auto& file : EmbeddedSchema()) sqo::Exec(tx, fillPlaceholders(file.text, s.tables));
  tx.Done();
  // The gray list pages by update time; a table made before that index existed gets it here.
  sqo::EnsureIndex(*s.db, s.tables.at("pub_fw_device"), "idx_updated", "`updated`");
  // The fleet view counts one model's devices not seen for some days off this index alone.
  sqo::EnsureIndex(*s.db, s.tables.at("fw_device"), "idx_model_seen", "`model`, `last_seen`");
  // The gray list's total without a filter, kept instead of counted.
  s.grayTally = sqo::EnsureTally(*s.db, s.tables.at("pub_fw_device"));

  StartSync();
  if (s.recorder) s.recorder->Stop();
  s.recorder.reset();
  if (s.opts.Record) {
    const std::chrono::seconds failAfter(s.opts.FailAfter > 0 ? s.opts.FailAfter : 6 * 3600);
    s.recorder = std::make_unique<FleetRecorder>(FleetTableSink(failAfter), FleetRecorder::Limits{});
    s.recorder->Start();
  }
}

namespace internal {
namespace {

// The fleet views read the module's database and tables when a request runs (Init comes after registration).
FleetViewDeps fleetViewDeps() {
  FleetViewDeps deps;
  deps.db = []() -> sqo::DB& { return Db(); };
  deps.table = [](const std::string& key) -> const std::string& { return Table(key); };
  deps.guard = {TokenAction};
  return deps;
}

std::shared_ptr<zep::API> fleetAPI(const std::string& path) {
  return FleetSummaryAPI(path, fleetViewDeps());
}

std::shared_ptr<zep::API> fleetDeviceAPI(const std::string& path) {
  return FleetDevicesAPI(path, fleetViewDeps());
}

}  // namespace
}  // namespace internal

void RegisterAPIs(zep::Mux* mux) {
  using namespace internal;
  using Builder = std::shared_ptr<zep::API> (*)(const std::string&);
  static const std::map<std::string, Builder> builders = {
      {"fw_dl", downloadAPI},     {"uifwver", uiVersionsAPI},     {"uifwvers", uiVersionListAPI},
      {"pub_fw", publishAPI},     {"pub_fw_device", grayAPI},     {"interim", interimAPI},
      {"fwupd", fwupdAPI},        {"artifacts", artifactsAPI},    {"fwver", fwverAPI},
      {"fwvers", fwversAPI},      {"updfw", updfwAPI},            {"fleet", fleetAPI},
      {"fleet_device", fleetDeviceAPI},
  };
  const auto& routes = Module().routes;
  for (const auto& [key, def] : kDefaultRoutes) {
    auto it = routes.find(key);
    const std::string& path = it == routes.end() ? def : it->second;
    if (path.empty()) continue;
    zep::Register(builders.at(key)(path), mux);
  }
}

std::string TableName(const std::string& key) {
  return internal::Table(key);
}

}  // namespace fwmgr
