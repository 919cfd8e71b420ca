// Release states of full versions and the per-device gray release, with an operation-log entry per change.
// These statements follow the table map like every other part of the module, so a renamed table is renamed
// for the console too.
#include "act/act.h"
#include "base/text.h"
#include "fwmgr/internal/request_log.h"
#include "fwmgr/internal/state.h"
#include "sqo/sqo.h"
#include "vela/i18n.h"
#include "vela/oplog.h"
#include "vela/paging.h"
#include "vela/token_param.h"
#include "zep/fmt.h"

namespace fwmgr::internal {

namespace {

using zep::Json;
using nlohmann::json;

// Case 3 falls under default: the route admits only 1, 2 and 3, so default is reached by public
// alone. Each text holds one %s for the version, which sprintf1 fills in.
const char* stateMemo(int s) {
  switch (s) {
    case 1:
      return "将版本'%s'设置为alpha测试通过";
    case 2:
      return "将版本'%s'设置为beta测试通过";
    default:
      return "将版本'%s'设置为公版";
  }
}

std::string sprintf1(const char* format, const std::string& arg) {
  return zep::Sprintf(format, {arg});
}

// Moves a version one step along 1, 2, 3. Lookup, state checks, demotion and update run in one
// transaction, and each throw leaves the lambda before tx.Done(), so a refused request commits
// nothing.
zep::Result publish(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request& r) {
  const std::string ver = Trimmed(args, "ver");
  const int state = args.Get<std::uint8_t>("public");
  RequestLog log(s, args, r, {"target"});
  const std::string& pub = s.Table("pub_fw");
  log.Run([&] {
    sqo::Tx tx = sqo::Begin(s.Db());
    std::int64_t id = 0, current = 0;
    if (!sqo::Scan(sqo::Query(tx, "SELECT id,public FROM " + pub + " WHERE full_ver=?", ver), id, current)) {
      throw NewReply(404, "版本号'%s'不存在", {ver});
    }
    // Added after the lookup but before the state checks, so an unknown version adds no entry here
    // while a refused transition already has one.
    log.Add({{"action", "fw_ver_mgr"}, {"target", ver}, {"memo", sprintf1(stateMemo(state), ver)}});
    // Both tables are indexed by the requested state itself. The empty first element fills index
    // 0, which the parameter rule does not let through.
    static const char* const kAlready[] = {"", "当前已通过alpha测试", "当前已经是beta通过状态", "当前已经是公版"};
    static const char* const kWrongState[] = {"", "前置状态不对,不能设置为alpha通过状态",
                                              "前置状态不对,不能设置为beta通过状态", "前置状态不对,不能设置为公版"};
    // Tested before the step rule so that a repeated request gets 200. With state 2 and current 2
    // the next line would compare 2 with 1 and answer 409.
    if (current == state) throw NewReply(200, kAlready[state]);
    // States can be neither skipped nor taken back by request: state 3 needs current 2, and asking
    // for 2 while the version is at 3 compares 3 with 1 and is refused.
    if (current != state - 1) throw NewReply(409, kWrongState[state]);
    if (state == 3) {
      // At most one version is public: the one before it goes back to beta passed.
      std::vector<std::string> demoted;
      // The names are gathered first and updated after the read has ended, so no UPDATE runs on
      // the transaction while its result is still being fetched.
      sqo::FetchRow(sqo::Query(tx, "SELECT full_ver FROM " + pub + " WHERE public=3"), [&](const sqo::Record& row) {
        demoted.push_back(row.Str("full_ver"));
        return true;
      });
      for (const auto& p : demoted) {
        log.Add({{"action", "fw_ver_mgr"}, {"target", p}, {"memo", sprintf1(stateMemo(2), p)}});
        sqo::Exec(tx, "UPDATE " + pub + " SET public=2 WHERE full_ver=?", p);
      }
    }
    // Runs after the demotion loop. Were it first, the SELECT for public=3 would find this version
    // too and put it straight back to 2.
    sqo::Exec(tx, "UPDATE " + pub + " SET public=? WHERE id=?", state, id);
    tx.Done();
  });
  return zep::Reply::New(200);
}

// Lists gray devices, newest change first, with the total for the pager. A filter matches anywhere
// in the serial or the network, and the same WHERE text serves both the count and the page.
zep::Result grayList(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  const std::string ident = Trimmed(args, "ident");
  const std::string& table = s.Table("pub_fw_device");
  std::string where;
  std::vector<sqo::Value> values;
  if (!ident.empty()) {
    where = " WHERE device_sn like ? OR network like ?";
    values = {"%" + ident + "%", "%" + ident + "%"};
  }
  std::int64_t total = 0;
  // The tally table has no serials or networks to filter by here, so it serves the unfiltered
  // total alone. SUM over no rows is NULL, which IFNULL turns into 0.
  if (where.empty() && s.grayTally) {
    sqo::Scan(sqo::Query(s.Db(), "SELECT IFNULL(SUM(n),0) FROM `" + table + "_tally`"), total);
  } else {
    sqo::Scan(sqo::QueryArgs(s.Db(), "SELECT COUNT(*) FROM " + table + where, values), total);
  }
  Json list = Json::array();
  if (total > 0) {
    const std::int64_t limit = args.Get<std::int64_t>("limit");
    // Limit and offset join the values after the count has used them, because placeholders bind in
    // order: the two patterns if there is a filter, then limit, then offset. Page 3 with limit 20
    // gives offset 40.
    values.emplace_back(limit);
    values.emplace_back(limit * (args.Get<std::int64_t>("page") - 1));
    sqo::FetchRow(sqo::QueryArgs(s.Db(),
                                 "SELECT device_sn as sn, full_ver as ver, network FROM " + table + where +
                                     " ORDER BY updated DESC LIMIT ? OFFSET ?",
                                 values),
                  [&](const sqo::Record& row) {
                    list.push_back(Json{{"serial", row.Str("sn")}, {"ver", row.Str("ver")}, {"network", row.Str("network")}});
                    return true;
                  });
  }
  return zep::Reply::New(200).WithData(Json{{"total", total}, {"list", std::move(list)}});
}

// The gray-release role and a device list, checked before anything is logged.
std::optional<zep::Reply> grayRefusal(const State& s, const zep::Args& args, const zep::Request& r) {
  // Without a roles callback the caller has no roles, and the request ends in the 403 below.
  const Role roles = s.deps.roles ? s.deps.roles(args) : 0;
  const std::uint8_t gray = s.deps.grayRole;
  // Roles 1 to 24 map to bits 40 to 63, so role 1 tests bit 40. The range is checked before the
  // shift, which keeps the bit number within 64 bits; a role of 0 refuses everyone.
  const bool allowed = gray >= 1 && gray <= 24 && (roles & (Role{1} << (39 + gray))) != 0;
  if (!allowed) return NewReply(403, vela::L10N(r)("no_api_auth"));
  if (Trimmed(args, "sns").empty()) return NewReply(400, vela::L10N(r)("device_empty"));
  return std::nullopt;
}

// Items of a comma list, blanks around them removed, empty ones left out.
std::vector<std::string> serials(const std::string& csv) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The comparison includes the size because the last item ends there and not at a comma; start
  // then becomes size + 1 and the loop ends. "a, b,,c" gives a, b and c. Duplicates are kept.
  while (start <= csv.size()) {
    std::size_t end = csv.find(',', start);
    if (end == std::string::npos) end = csv.size();
    std::string item(base::TrimSpace(std::string_view(csv).substr(start, end - start)));
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

// Puts each listed device on the given version. The log entries and rows are built first, then the
// version is checked and the rows are replaced in one transaction.
zep::Result grayAssign(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request& r) {
  if (auto refusal = grayRefusal(s, args, r)) return *refusal;
  const std::string ver = Trimmed(args, "ver");
  const std::string network = Trimmed(args, "network");
  RequestLog log(s, args, r, {"target", "ver", "network"});
  std::vector<sqo::Fields> rows;
  log.Run([&] {
    for (const auto& device : serials(Trimmed(args, "sns"))) {
      log.Add({{"action", "pub_fw_mgr"},
               {"target", device},
               {"network", network},
               {"ver", ver},
               {"memo", zep::Sprintf("将固件版本'%s'设置为'%s'的灰度版本", {ver, device})}});
      const std::string board =
          s.BoardSerial(r, device);
      // All rows are ready before the transaction opens, so it is not held open during the
      // BoardSerial call made for each device.
      rows.push_back({{"board_sn", board}, {"full_ver", ver}, {"device_sn", device}, {"network", network}});
    }
    sqo::Tx tx = sqo::Begin(s.Db());
    // No columns are passed to Scan: only whether a row exists matters. The entries added above
    // are already in the log when this answers 404.
    if (!sqo::Scan(sqo::Query(tx, "SELECT id FROM " + s.Table("pub_fw") + " WHERE full_ver=?", ver))) {
      throw NewReply(404, vela::L10N(r)("no_version", ver));
    }
    sqo::ReplaceRows(tx, s.Table("pub_fw_device"), rows);
    tx.Done();
  });
  return zep::Reply::New(200);
}

zep::Result grayRemove(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request& r) {
  if (auto refusal = grayRefusal(s, args, r)) return *refusal;
  RequestLog log(s, args, r, {"target"});
  // Items are trimmed as the assignment trims them, so a list copied from there removes what it added.
  const std::vector<std::string> items = serials(Trimmed(args, "sns"));
  std::string sql = "DELETE FROM " + s.Table("pub_fw_device") + "  WHERE device_sn IN (";
  std::vector<sqo::Value> values;
  for (const auto& item : items) {
    // One placeholder per serial, so three items give "?,?,?" and the serials travel as bound
    // values and not as SQL text.
    sql += values.empty() ? "?" : ",?";
    values.emplace_back(item);
    log.Add({{"action", "pub_fw_mgr"},
             {"target", item},
             {"memo", zep::Sprintf("将'%s'从灰度中移除", {item})}});
  }
  sql += ")";
  log.Run([&] {
    // A list such as "," passes grayRefusal, since its text is not empty, yet yields no items. The
    // statement would then read IN (), which is not valid SQL, so it is skipped and the reply is
    // still 200.
    if (!values.empty()) sqo::ExecArgs(s.Db(), sql, values);
  });
  return zep::Reply::New(200);
}

}  // namespace

std::shared_ptr<zep::API> publishAPI(const std::shared_ptr<const State>& s, const std::string& path) {
  std::vector<zep::Action> chain{TokenCheck(*s)};
  // The order of the chain is the order of the checks: token, then role when the dependencies
  // supply a role check, then the handler.
  if (s->deps.roleCheck) chain.push_back(s->deps.roleCheck({Role{1} << 40}));
  chain.push_back(Bind(s, publish));
  auto api = zep::API::New(path);
  // The one-of rule on public is what lets publish use the value as an index into its message
  // tables. Widening it means extending those tables and stateMemo as well.
  api->Handle(zep::Handler("POST")
                  .WithHelp("固件OTA发布管理")
                  .WithParams(vela::TokenParam(), zep::NewParam<std::string>("ver").IsRequired().WithHelp("OTA版本"))
                  .WithParams(zep::NewParam<std::uint8_t>("public")
                                  .IsRequired()
                                  .WithRules({zep::ValueIsOneOf<std::uint8_t>({1, 2, 3})
                                                  .WithDesc("1=alpha测试通过;2=beta测试通过;3=公版")})
                                  .WithHelp("版本状态"))
                  .WithActions(chain));
  return api;
}

// The chains hold the token check alone. The gray role is tested inside grayAssign and grayRemove
// through grayRefusal, while listing does not ask for it.
std::shared_ptr<zep::API> grayAPI(const std::shared_ptr<const State>& s, const std::string& path) {
  auto api = zep::API::New(path);
  api->Handle(zep::Handler("GET")
                  .WithHelp("固件OTA灰度管理")
                  .WithParams(vela::TokenParam(), zep::NewParam<std::string>("ver").WithHelp("版本号"),
                              zep::NewParam<std::string>("ident").WithHelp("设备序列号或网络ID"))
                  .WithParams(vela::PageParam(),
                              vela::LimitParam())
                  .WithActions({TokenCheck(*s), Bind(s, grayList)}));
  // The sns parameter is not marked required, so that grayRefusal answers an empty list with its
  // own translated 400.
  api->Handle(
      zep::Handler("POST")
          .WithHelp("灰度固件")
          .WithParams(
              vela::TokenParam(),
              zep::NewParam<std::string>("ver").WithRules({zep::TextMaxLength(32)}).WithHelp("版本号"),
              zep::NewParam<std::string>("sns")
                  .WithRules({zep::ListItemsMaxLength(64)})
                  .WithHelp("要灰度的设备SN(csv格式)"),
              zep::NewParam<std::string>("network").WithRules({zep::TextMaxLength(32)}).WithHelp("网络ID"))
          .WithActions({TokenCheck(*s), Bind(s, grayAssign)}));
  api->Handle(zep::Handler("DELETE")
                  .WithHelp("移除固件灰度")
                  .WithParams(vela::TokenParam(), zep::NewParam<std::string>("sns").WithHelp("要移除的设备SN(csv格式)"))
                  .WithActions({TokenCheck(*s), Bind(s, grayRemove)}));
  return api;
}

}  // namespace fwmgr::internal
