// Version and artifact queries for devices, tools and the console, and the interim versions every upgrade
// path passes through.
#include <algorithm>

#include "act/act.h"
#include "fwmgr/internal/state.h"
#include "sqo/sqo.h"
#include "vela/i18n.h"
#include "vela/paging.h"
#include "vela/token_param.h"

namespace fwmgr::internal {

namespace {

using zep::Json;

// Builds the inside of an SQL IN list, with a comma before each mark but the first, so n=3 gives
// "?,?,?". For n=0 the result is empty and would leave "IN ()", which is not standard SQL, so both
// callers make sure their list has entries first.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// The board serial of the request's "sn", parsed leniently; a lookup failure raises the ERP's reply and a
// serial that does not parse raises its parse error.
vela::SN boardSerial(const State& s, const zep::Args& args, const zep::Request& r, std::string* text = nullptr) {
  const std::string sn = Trimmed(args, "sn");
  const std::string board = s.BoardSerial(r, sn);
  vela::SN parsed;
  if (auto err = parsed.Parse(board)) throw act::Error(*err);
  if (text) *text = board;
  return parsed;
}

// Versions sorted highest first, as [{"ver": printed}], or null when there are none and nullIfEmpty.
Json versionList(sqo::Rows rows, bool nullIfEmpty) {
  std::vector<vela::Version> vers;
  sqo::FetchRow(std::move(rows), [&](const sqo::Record& r) {
    vers.push_back(vela::ParseVersion(r.Str("full_ver")));
    return true;
  });
  // The parsed versions are compared, not their text, and asking b < a puts the higher one first:
  // 1.2.3 and 4.5.6 come out as 4.5.6, 1.2.3.
  std::sort(vers.begin(), vers.end(), [](const auto& a, const auto& b) { return b < a; });
  // Callers differ in what an empty table looks like to the client: interimList passes false and
  // answers [], uiVersionList passes true and answers null.
  if (vers.empty() && nullIfEmpty) return Json();
  Json list = Json::array();
  for (const auto& v : vers) list.push_back(Json{{"ver", v.String()}});
  return list;
}

// A memo is a JSON list of lines; anything else gives nothing.
std::optional<Json> notes(const std::string& memo) {
  Json j = zep::ParseJSONOrDiscardedAs<Json>(memo);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  for (const auto& line : j) {
    if (!line.is_string()) return std::nullopt;
  }
  return j;
}

zep::Result fwver(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  vela::Prop vers;
  if (auto err = vers.Parse(args.Get<std::string>("vers"), vela::PropFormat::Comma)) return NewReply(400, *err);
  return getFullVer(s, vers);
}

zep::Result fwvers(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request& r) {
  const vela::SN sn = boardSerial(s, args, r);
  struct Images {
    std::string mcu, rom, app;
  };
  std::map<std::string, Images> byVersion;
  sqo::FetchRow(sqo::Query(s.Db(), "SELECT full_ver,part_ver,part_type FROM " + s.Table("rel_fw") +
                                     " WHERE model IN ('DEFAULT',?)",
                           sn.Model()),
                [&](const sqo::Record& row) {
                  Images& im = byVersion[row.Str("full_ver")];
                  if (row.Str("part_type") == "ap") {
                    im.rom = im.app = row.Str("part_ver");
                  } else if (row.Str("part_type") == "mcu") {
                    im.mcu = row.Str("part_ver");
                  }
                  return true;
                });
  std::vector<std::string> kept;
  for (const auto& [full, im] : byVersion) {
    if (!im.mcu.empty() && !im.rom.empty()) kept.push_back(full);
  }
  if (kept.empty()) return zep::Reply::New(200).WithData(Json());

  std::map<std::string, Json> memos;
  if (!args.Get<bool>("brief")) {
    std::vector<sqo::Value> values(kept.begin(), kept.end());
    sqo::FetchRow(sqo::QueryArgs(s.Db(),
                                 "SELECT full_ver,memo FROM " + s.Table("pub_fw") + " WHERE full_ver IN (" +
                                     placeholders(kept.size()) + ")",
                                 values),
                  [&](const sqo::Record& row) {
                    if (auto n = notes(row.Str("memo"))) memos[row.Str("full_ver")] = std::move(*n);
                    return true;
                  });
  }
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return vela::ParseVersion(b) < vela::ParseVersion(a); });
  Json list = Json::array();
  for (const auto& full : kept) {
    auto it = memos.find(full);
    list.push_back(Json{{"full_ver", full}, {"memo", it == memos.end() ? Json::array() : it->second}});
  }
  return zep::Reply::New(200).WithData(std::move(list));
}

zep::Result artifacts(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request& r) {
  const std::string fmodel = Trimmed(args, "fmodel");
  RequireComponent("fmodel", fmodel);  // it names a folder of the image cache
  std::string board;
  const vela::SN sn = boardSerial(s, args, r, &board);
  std::string ap, mcu;
  bool hasAp = false, hasMcu = false;
  sqo::FetchRow(sqo::Query(s.Db(), "SELECT part_ver,part_type,fmodel FROM " + s.Table("rel_fw") +
                                     " WHERE full_ver=? AND model IN ('DEFAULT',?)",
                           args.Get<std::string>("full_ver"), sn.Model()),
                [&](const sqo::Record& row) {
                  if (row.Str("part_type") == "ap") {
                    ap = row.Str("part_ver");
                    hasAp = true;
                  } else if (row.Str("part_type") == "mcu" && row.Str("fmodel") == fmodel) {
                    mcu = row.Str("part_ver");
                    hasMcu = true;
                  }
                  return true;
                });
  if (!hasAp) return NewReply(404, "无适配AP固件");
  if (!hasMcu) return NewReply(404, "无适配MCU固件");

  auto spec = [](const Desc& d, const char* type, const std::string& ver) {
    auto get = [&](const char* k) {
      auto it = d.find(k);
      return it == d.end() ? std::string() : it->second;
    };
    return Json{{"addr", get("addr")}, {"md5", get("md5")}, {"type", type}, {"ver", ver}};
  };
  Json list = Json::array();
  MasterKeys keys(s, board);
  keys.Prefetch({"ap", "mcu"});
  list.push_back(spec(downloadFw(s, "ap", "DEFAULT", "", ap, "rom", board, &keys), "rom", ap));
  list.push_back(spec(downloadFw(s, "ap", "DEFAULT", "", ap, "app", board, &keys), "app", ap));
  list.push_back(spec(downloadFw(s, "mcu", sn.Model(), fmodel, mcu, "ota", board, &keys), "mcu", mcu));
  return zep::Reply::New(200).WithData(std::move(list));
}

zep::Result interimList(const State& s, zep::Args&, zep::ResponseWriter&, zep::Request&) {
  return zep::Reply::New(200).WithData(
      versionList(sqo::Query(s.Db(), "SELECT full_ver FROM " + s.Table("fwver_interim")), false));
}

zep::Result interimAdd(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request& r) {
  const std::string ver = vela::ParseVersion(args.Get<std::string>("ver")).String();
  // Devices are stepped onto an interim version and then fetch its parts: one without parts would leave them
  // offered a version they can never reach.
  if (!sqo::Scan(sqo::Query(s.Db(), "SELECT 1 FROM " + s.Table("rel_fw") + " WHERE full_ver=? LIMIT 1", ver))) {
    return NewReply(400, vela::L10N(r)("no_version", ver));
  }
  sqo::Exec(s.Db(), "REPLACE INTO " + s.Table("fwver_interim") + " (full_ver) VALUES (?)", ver);
  return zep::Reply::New(200);
}

zep::Result interimRemove(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  const sqo::Result res =
      sqo::Exec(s.Db(), "DELETE FROM " + s.Table("fwver_interim") + " WHERE full_ver=?", args.Get<std::string>("ver"));
  if (sqo::RowsAffected(res) == 0) return NewReply(404, "指定的中间版本不存在");
  return zep::Reply::New(200);
}

// "YYYY/MM/DD" of a stored time (read back as RFC 3339 in the local zone).
std::string createdDate(const std::string& rfc3339) {
  // Works on the text alone: "2024-03-05T08:00:00+08:00" is cut to "2024-03-05" and becomes
  // "2024/03/05". The day is therefore the one of the zone the time was read back in. A shorter or
  // empty string is kept at its own length.
  std::string d = rfc3339.substr(0, 10);
  std::replace(d.begin(), d.end(), '-', '/');
  return d;
}

zep::Result uiVersions(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  const std::string& pub = s.Table("pub_fw");
  const std::string base = "SELECT full_ver,public,created,memo FROM " + pub + " ORDER BY id DESC";
  const std::int64_t page = args.Get<std::int64_t>("page");
  const std::int64_t limit = args.Get<std::int64_t>("limit");

  auto item = [](const sqo::Record& row) {
    Json readme = Json::array();
    if (const std::string memo = row.Str("memo"); !memo.empty()) readme = zep::ParseJSONAs<Json>(memo);
    return Json{{"version", row.Str("full_ver")},
                {"public", row.Int("public")},
                {"readme", std::move(readme)},
                {"created", createdDate(row.Str("created"))}};
  };

  if (args.Get<bool>("onlyver")) {
    Json list = Json::array();
    sqo::FetchRow(sqo::Query(s.Db(), base), [&](const sqo::Record& row) {
      list.push_back(item(row));
      return true;
    });
    return zep::Reply::New(200).WithData(std::move(list));
  }

  std::int64_t total = 0;
  sqo::Scan(sqo::Query(s.Db(), "SELECT COUNT(*) FROM " + pub), total);
  if (total == 0) return zep::Reply::New(200).WithData(Json{{"total", 0}, {"list", Json::array()}});

  Json list = Json::array();
  std::vector<std::string> versions;
  sqo::FetchRow(sqo::Query(s.Db(), base + " LIMIT ?,?", limit * (page - 1), limit), [&](const sqo::Record& row) {
    list.push_back(item(row));
    versions.push_back(row.Str("full_ver"));
    return true;
  });
  if (!versions.empty()) {
    std::vector<sqo::Value> values(versions.begin(), versions.end());
    sqo::FetchRow(sqo::QueryArgs(s.Db(),
                                 "SELECT * FROM " + s.Table("rel_fw") + " WHERE full_ver IN (" +
                                     placeholders(versions.size()) + ")",
                                 values),
                  [&](const sqo::Record& row) {
                    for (auto& it : list) {
                      if (it["version"] != row.Str("full_ver")) continue;
                      if (!it.contains("artifacts")) it["artifacts"] = Json::array();
                      Json* art = nullptr;
                      for (auto& a : it["artifacts"]) {
                        if (a["type"] == row.Str("part_type")) art = &a;
                      }
                      if (!art) {
                        it["artifacts"].push_back(Json{{"type", row.Str("part_type")}, {"models", Json::array()}});
                        art = &it["artifacts"].back();
                      }
                      (*art)["models"].push_back(
                          Json{{"model", row.Str("model")}, {"fmodel", row.Str("fmodel")}, {"ver", row.Str("part_ver")}});
                    }
                    return true;
                  });
  }
  // Artifacts appear in the record's place between "readme" and "created"; only where there are some.
  for (auto& it : list) {
    if (!it.contains("artifacts")) continue;
    Json ordered{{"version", it["version"]}, {"public", it["public"]}, {"readme", it["readme"]},
                 {"artifacts", it["artifacts"]}, {"created", it["created"]}};
    it = std::move(ordered);
  }
  return zep::Reply::New(200).WithData(Json{{"total", total}, {"list", std::move(list)}});
}

zep::Result uiVersionList(const State& s, zep::Args&, zep::ResponseWriter&, zep::Request&) {
  return zep::Reply::New(200).WithData(versionList(sqo::Query(s.Db(), "SELECT full_ver FROM " + s.Table("pub_fw")), true));
}

}  // namespace

std::shared_ptr<zep::API> fwverAPI(const std::shared_ptr<const State>& s, const std::string& path) {
  auto api = zep::API::New(path);
  api->Handle(zep::Handler("GET")
                  .WithHelp("根据固件的小版本号查询所属大版本号")
                  .WithParams(zep::NewParam<std::string>("vers").IsRequired().WithHelp(
                      "部件版本号(CSV格式：mcu:0.5.4,rom:...)"))
                  .WithActions({Bind(s, fwver)}));
  return api;
}

std::shared_ptr<zep::API> fwversAPI(const std::shared_ptr<const State>& s, const std::string& path) {
  auto api = zep::API::New(path);
  api->Handle(zep::Handler("GET")
                  .WithHelp("获取指定硬件适配的所有固件版本号")
                  .WithParams(zep::NewParam<std::string>("sn").IsRequired().WithHelp("设备序列号"))
                  .WithParams(zep::NewParam<bool>("brief").WithDefault(false).WithHelp(
                      "简洁模式(仅返回大版本号及相关小版本号的关系)"))
                  .WithOutput({zep::Reply::New(200).WithHelp("匹配设备的固件信息"),
                               zep::Reply::New(404).WithHelp("该设备不存在(没有入库)")})
                  .WithActions({Bind(s, fwvers)}));
  return api;
}

std::shared_ptr<zep::API> artifactsAPI(const std::shared_ptr<const State>& s, const std::string& path) {
  auto api = zep::API::New(path);
  api->Handle(zep::Handler("GET")
                  .WithHelp("获取固件下载地址等信息")
                  .WithParams(zep::NewParam<std::string>("sn").IsRequired().WithHelp("设备序列号"),
                              zep::NewParam<std::string>("full_ver").IsRequired().WithHelp("大版本号"),
                              zep::NewParam<std::string>("fmodel").WithHelp("固件型号"))
                  .WithOutput({zep::Reply::New(200).WithHelp("匹配设备的固件下载信息"),
                               zep::Reply::New(404).WithHelp("指定版本与设备不匹配"),
                               zep::Reply::New(412).WithHelp("该设备不存在(没有入库)")})
                  .WithActions({Bind(s, artifacts)}));
  return api;
}

std::shared_ptr<zep::API> interimAPI(const std::shared_ptr<const State>& s, const std::string& path) {
  zep::Rule<std::string> semver{
      [](const std::string& v) {
        if (vela::ParseVersion(v) == vela::Version{}) return zep::ParametricMessage{"'%[2]s'不符合SemVer规范", {v}};
        return zep::ParametricMessage{};
      },
      {"必须符合SemVer规范（例如1.2.3）", {}}};
  auto api = zep::API::New(path);
  api->Handle(zep::Handler("GET")
                  .WithHelp("获取中间版本定义")
                  .WithParams(vela::TokenParam().IsRequired())
                  .WithOutput({zep::Reply::New(200).WithHelp("中间版本清单").WithData(
                      Json::array({Json{{"ver", "4.5.6"}}, Json{{"ver", "1.2.3"}}}))})
                  .WithActions({TokenCheck(*s), Bind(s, interimList)}));
  api->Handle(zep::Handler("POST")
                  .WithHelp("添加中间版本")
                  .WithParams(vela::TokenParam().IsRequired(), zep::NewParam<std::string>("ver")
                                           .IsRequired()
                                           .WithRules({semver, zep::TextMaxLength(32)})
                                           .WithHelp("需添加的中间版本"))
                  .WithOutput({zep::Reply::New(200).WithHelp("中间版本添加成功")})
                  .WithActions({TokenCheck(*s), Bind(s, interimAdd)}));
  api->Handle(zep::Handler("DELETE")
                  .WithHelp("删除中间版本")
                  .WithParams(vela::TokenParam().IsRequired(), zep::NewParam<std::string>("ver").IsRequired().WithHelp("需删除的中间版本"))
                  .WithOutput({zep::Reply::New(200).WithHelp("中间版本删除成功"),
                               zep::Reply::New(404).WithHelp("指定的中间版本不存在")})
                  .WithActions({TokenCheck(*s), Bind(s, interimRemove)}));
  return api;
}

std::shared_ptr<zep::API> uiVersionsAPI(const std::shared_ptr<const State>& s, const std::string& path) {
  auto api = zep::API::New(path);
  api->Handle(zep::Handler("GET")
                  .WithHelp("固件列表")
                  .WithParams(zep::NewParam<bool>("onlyver").WithDefault(false).WithHelp("是否只返回版本号"))
                  .WithParams(vela::PageParam(),
                              vela::LimitParam())
                  .WithActions({Bind(s, uiVersions)}));
  return api;
}

std::shared_ptr<zep::API> uiVersionListAPI(const std::shared_ptr<const State>& s, const std::string& path) {
  auto api = zep::API::New(path);
  api->Handle(zep::Handler("GET").WithHelp("获取所有已发布的大版本号").WithActions({Bind(s, uiVersionList)}));
  return api;
}

}  // namespace fwmgr::internal
