// The fleet views of the console. The summary reads the tallies the recorder keeps (devices per model and full
// version, outcomes per target and step), so its cost follows the number of versions, not of devices. The device
// list pages by serial (keyset), and every statement that reads device rows runs under a server-side time limit.
#include "fwmgr/internal/fleet_view.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/text.h"
#include "sqo/limit.h"
#include "sqo/sqo.h"
#include "vela/paging.h"
#include "vela/token_param.h"
#include "vela/version.h"

namespace fwmgr::internal {

namespace {

using zep::Json;

// Tally rows read at most: far above the models times versions of any fleet, a bound all the same.
constexpr std::int64_t kMaxTallyRows = 10000;
// How long a statement reading device rows may run before it ends with a message; below the clients' time-out.
constexpr auto kReadTimeLimit = std::chrono::seconds(2);
constexpr std::int64_t kMaxDays = 3650;

constexpr const char* kDeviceColumns =
    "SELECT board_sn,model,fmodel,mcu_ver,rom_ver,app_ver,full_ver,offered,first_seen,last_seen FROM ";

// Higher versions first; the devices whose version is unknown ("") last.
bool newerFirst(const std::string& a, const std::string& b) {
  if (a.empty() != b.empty()) return b.empty();
  const auto va = vela::ParseVersion(a), vb = vela::ParseVersion(b);
  if (vb < va) return true;
  if (va < vb) return false;
  return a < b;
}

sqo::Flavour flavourOf(sqo::DB& db) {
  static std::mutex mu;
  static std::optional<sqo::Flavour> known;
  std::lock_guard lock(mu);
  if (!known) known = sqo::DetectFlavour(db);
  return *known;
}

std::string text(const zep::Args& args, const char* name) {
  return std::string(base::TrimSpace(args.Get<std::string>(name)));
}

sqo::Time daysAgo(std::int64_t days) {
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return sqo::Time::Local(now - std::chrono::hours(24 * days));
}

std::string joinAnd(const std::vector<std::string>& conds) {
  std::string out;
  for (const auto& c : conds) out += (out.empty() ? " WHERE " : " AND ") + c;
  return out;
}

zep::Reply tooSlow() {
  return zep::Reply::New(503).WithHelp("设备筛选耗时过长，请指定型号或版本以缩小范围");
}

Json counts(std::int64_t offered, std::int64_t succeeded, std::int64_t failed) {
  // An offer still open is pending; a device counted twice (re-offered after a failure) keeps the sum whole.
  return Json{{"failed", failed},
              {"offered", offered},
              {"pending", std::max<std::int64_t>(0, offered - succeeded - failed)},
              {"succeeded", succeeded}};
}

using ByModel = std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>>;

// Per model its devices and versions (newest first); adds the devices to total.
Json modelList(ByModel& byModel, std::int64_t& total) {
  Json models = Json::array();
  for (auto& [name, vers] : byModel) {
    std::sort(vers.begin(), vers.end(), [](const auto& a, const auto& b) { return newerFirst(a.first, b.first); });
    std::int64_t sum = 0;
    Json list = Json::array();
    for (const auto& [ver, n] : vers) {
      sum += n;
      list.push_back(Json{{"devices", n}, {"ver", ver}});
    }
    total += sum;
    models.push_back(Json{{"devices", sum}, {"model", name}, {"versions", std::move(list)}});
  }
  return models;
}

zep::Result summary(const FleetViewDeps& deps, zep::Args& args) {
  sqo::DB& db = deps.db();
  const std::string model = text(args, "model");
  const std::int64_t days = args.Get<std::int64_t>("days");

  // Devices per model and version, from the tally.
  ByModel byModel;
  std::int64_t tallyRows = 0;
  {
    std::vector<sqo::Value> values;
    std::string sql = "SELECT model,full_ver,devices FROM " + deps.table("fw_fleet") + " WHERE devices>0";
    if (!model.empty()) {
      sql += " AND model=?";
      values.emplace_back(model);
    }
    values.emplace_back(kMaxTallyRows);
    sqo::FetchRow(sqo::QueryArgs(db, sql + " ORDER BY model,full_ver LIMIT ?", values), [&](const sqo::Record& r) {
      byModel[r.Str("model")].emplace_back(r.Str("full_ver"), r.Int("devices"));
      ++tallyRows;
      return true;
    });
  }
  std::int64_t total = 0;
  Json models = modelList(byModel, total);

  // The same per distributor, from its own tally (devices whose owner is known).
  Json distributors = Json::array();
  {
    std::map<std::int64_t, ByModel> byOwner;
    std::map<std::int64_t, std::string> names;
    std::vector<sqo::Value> values;
    const std::string t = deps.table("fw_fleet_distrib");
    std::string sql = deps.distributors.empty()
                          ? "SELECT f.distrib,f.model,f.full_ver,f.devices,'' AS name FROM " + t + " f"
                          : "SELECT f.distrib,f.model,f.full_ver,f.devices,IFNULL(d.name,'') AS name FROM " + t +
                                " f LEFT JOIN `" + deps.distributors + "` d ON d.id=f.distrib";
    sql += " WHERE f.devices>0";
    if (!model.empty()) {
      sql += " AND f.model=?";
      values.emplace_back(model);
    }
    values.emplace_back(kMaxTallyRows);
    sqo::FetchRow(sqo::QueryArgs(db, sql + " ORDER BY f.distrib,f.model,f.full_ver LIMIT ?", values),
                  [&](const sqo::Record& r) {
                    const std::int64_t id = r.Int("distrib");
                    byOwner[id][r.Str("model")].emplace_back(r.Str("full_ver"), r.Int("devices"));
                    names[id] = r.Str("name");
                    return true;
                  });
    for (auto& [id, owned] : byOwner) {
      std::int64_t sum = 0;
      Json list = modelList(owned, sum);
      distributors.push_back(Json{{"devices", sum}, {"distrib", id}, {"models", std::move(list)}, {"name", names[id]}});
    }
  }

  // Outcomes per target version, with its steps (the target itself and the interim versions on the way).
  struct Target {
    std::int64_t offered = 0, succeeded = 0, failed = 0;
    std::vector<std::pair<std::string, Json>> steps;
  };
  std::map<std::string, Target> targets;
  sqo::FetchRow(sqo::Query(db,
                           "SELECT target,step,offered,succeeded,failed FROM " + deps.table("fw_outcome") +
                               " ORDER BY target,step LIMIT ?",
                           kMaxTallyRows),
                [&](const sqo::Record& r) {
                  Target& t = targets[r.Str("target")];
                  t.offered += r.Int("offered");
                  t.succeeded += r.Int("succeeded");
                  t.failed += r.Int("failed");
                  Json step = counts(r.Int("offered"), r.Int("succeeded"), r.Int("failed"));
                  step["ver"] = r.Str("step");
                  t.steps.emplace_back(r.Str("step"), std::move(step));
                  return true;
                });
  std::vector<std::string> order;
  for (const auto& [ver, t] : targets) order.push_back(ver);
  std::sort(order.begin(), order.end(), newerFirst);
  Json versions = Json::array();
  for (const auto& ver : order) {
    Target& t = targets[ver];
    std::sort(t.steps.begin(), t.steps.end(), [](const auto& a, const auto& b) { return newerFirst(a.first, b.first); });
    Json item = counts(t.offered, t.succeeded, t.failed);
    if (deps.stage) {
      if (auto stage = deps.stage(ver)) item["stage"] = std::move(*stage);
    }
    Json steps = Json::array();
    for (auto& [name, step] : t.steps) steps.push_back(std::move(step));
    item["steps"] = std::move(steps);
    item["ver"] = ver;
    versions.push_back(std::move(item));
  }

  // Devices not seen for the days asked: one range per model of the index on (model, last seen), so that no
  // row is read; by the model's version index the count would walk every device of the model. The models are
  // the tally's (a device row and its tally row are written together); when the tally had more rows than were
  // read, the count walks the whole index, within the time limit.
  std::int64_t unseen = 0;
  {
    std::vector<std::string> conds{"last_seen<?"};
    std::vector<sqo::Value> values{sqo::Value(daysAgo(days))};
    std::string marks;
    if (!model.empty()) {
      marks = "?";
      values.emplace_back(model);
    } else if (tallyRows < kMaxTallyRows) {
      for (const auto& [name, vers] : byModel) {
        marks += marks.empty() ? "?" : ",?";
        values.emplace_back(name);
      }
    }
    const bool none = model.empty() && tallyRows < kMaxTallyRows && byModel.empty();  // no device recorded
    if (!marks.empty()) conds.push_back("model IN (" + marks + ")");
    const std::string sql =
        "SELECT COUNT(*) FROM " + deps.table("fw_device") + " FORCE INDEX (idx_model_seen)" + joinAnd(conds);
    try {
      if (!none)
        sqo::Scan(sqo::QueryArgs(db, sqo::TimeLimited(flavourOf(db), sql, kReadTimeLimit), values), unseen);
    } catch (const sqo::DbError& e) {
      if (!sqo::IsTimeLimitError(e)) throw;
      return tooSlow();
    }
  }

  return zep::Reply::New(200).WithData(Json{{"devices", total},
                                            {"distributors", std::move(distributors)},
                                            {"models", std::move(models)},
                                            {"not_seen", Json{{"days", days}, {"devices", unseen}}},
                                            {"versions", std::move(versions)}});
}

zep::Result devices(const FleetViewDeps& deps, zep::Args& args) {
  sqo::DB& db = deps.db();
  std::vector<std::string> conds;
  std::vector<sqo::Value> values;
  if (const std::string model = text(args, "model"); !model.empty()) {
    conds.push_back("model=?");
    values.emplace_back(model);
  }
  if (const std::string ver = text(args, "ver"); !ver.empty()) {
    conds.push_back("full_ver=?");
    values.emplace_back(ver);
  }
  if (const std::int64_t days = args.Get<std::int64_t>("days"); days > 0) {
    conds.push_back("last_seen<?");
    values.emplace_back(daysAgo(days));
  }
  if (const std::string after = text(args, "after"); !after.empty()) {
    conds.push_back("board_sn>?");
    values.emplace_back(after);
  }
  const std::int64_t limit = args.Get<std::int64_t>("limit");
  values.emplace_back(limit);
  const std::string sql =
      kDeviceColumns + deps.table("fw_device") + joinAnd(conds) + " ORDER BY board_sn LIMIT ?";

  Json list = Json::array();
  std::string last;
  try {
    sqo::FetchRow(sqo::QueryArgs(db, sqo::TimeLimited(flavourOf(db), sql, kReadTimeLimit), values),
                  [&](const sqo::Record& r) {
                    last = r.Str("board_sn");
                    list.push_back(Json{{"app", r.Str("app_ver")},
                                        {"first_seen", r.Str("first_seen")},
                                        {"fmodel", r.Str("fmodel")},
                                        {"last_seen", r.Str("last_seen")},
                                        {"mcu", r.Str("mcu_ver")},
                                        {"model", r.Str("model")},
                                        {"offered", r.Str("offered")},
                                        {"rom", r.Str("rom_ver")},
                                        {"sn", last},
                                        {"ver", r.Str("full_ver")}});
                    return true;
                  });
  } catch (const sqo::DbError& e) {
    if (!sqo::IsTimeLimitError(e)) throw;
    return tooSlow();
  }
  // A full page may have a successor: its last serial is where the next page starts.
  const bool full = static_cast<std::int64_t>(list.size()) == limit;
  return zep::Reply::New(200).WithData(Json{{"list", std::move(list)}, {"next", full ? last : std::string()}});
}

zep::TypedParam<std::string> token() {
  return vela::TokenParam().IsRequired();
}

zep::TypedParam<std::string> modelParam() {
  return zep::NewParam<std::string>("model").WithRules({zep::TextMaxLength(64)}).WithHelp("型号（不填则为所有型号）");
}

std::vector<zep::Action> chain(const FleetViewDeps& deps, zep::Result (*view)(const FleetViewDeps&, zep::Args&)) {
  std::vector<zep::Action> actions = deps.guard;
  actions.push_back([deps, view](zep::Args& args, zep::ResponseWriter&, zep::Request&) { return view(deps, args); });
  return actions;
}

}  // namespace

std::shared_ptr<zep::API> FleetSummaryAPI(const std::string& path, FleetViewDeps deps) {
  auto api = zep::API::New(path);
  api->Handle(zep::Handler("GET")
                  .WithHelp("设备固件版本分布与升级结果")
                  .WithParams(token(), modelParam(),
                              zep::NewParam<std::int64_t>("days")
                                  .WithDefault(30)
                                  .WithRules({zep::ValueBetween<std::int64_t>(1, kMaxDays).WithDesc("1~3650之间的整数")})
                                  .WithHelp("统计超过多少天未检查更新的设备"))
                  .WithOutput({zep::Reply::New(200).WithHelp("各型号各版本的设备数、各版本的升级结果"),
                               zep::Reply::New(503).WithHelp("统计耗时过长")})
                  .WithActions(chain(deps, summary)));
  return api;
}

std::shared_ptr<zep::API> FleetDevicesAPI(const std::string& path, FleetViewDeps deps) {
  auto api = zep::API::New(path);
  api->Handle(
      zep::Handler("GET")
          .WithHelp("设备固件状态列表（按主板序列号排序）")
          .WithParams(token(), modelParam(),
                      zep::NewParam<std::string>("ver").WithRules({zep::TextMaxLength(32)}).WithHelp("大版本号"),
                      zep::NewParam<std::int64_t>("days")
                          .WithDefault(0)
                          .WithRules({zep::ValueBetween<std::int64_t>(0, kMaxDays).WithDesc("0~3650之间的整数")})
                          .WithHelp("只列出超过多少天未检查更新的设备（0：不限）"),
                      zep::NewParam<std::string>("after")
                          .WithRules({zep::TextMaxLength(64)})
                          .WithHelp("从此序列号之后开始（上一页返回的next）"),
                      vela::LimitParam())
          .WithOutput({zep::Reply::New(200).WithHelp("设备列表；next非空时还有下一页"),
                       zep::Reply::New(503).WithHelp("筛选耗时过长")})
          .WithActions(chain(deps, devices)));
  return api;
}

}  // namespace fwmgr::internal
