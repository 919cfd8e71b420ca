/*
 * Answers the console's calls to list, publish and withdraw app releases, and the clients' check
 * for an update. publish writes a pub_app row for an existing release and adds either phone rows,
 * which make it a gray release, or a stage plan for a public one; withdraw deletes the row once no
 * phones hang on it. checkUpdate reads the same tables: first the publication that lists the
 * client's phone, then the newest public one above the client's revision, asking appstage::Offers
 * about staged ones. The handlers keep nothing between calls except through the database, and
 * RegisterPubAPIs binds them to the settings and routes.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "act/act.h"
#include "base/text.h"
#include "sqo/sqo.h"
#include "vela/paging.h"
#include "tolva/app.h"
#include "tolva/app_stage.h"
#include "usermgr/role.h"
#include "usermgr/umapi.h"
#include "vela/token_param.h"
#include "zep/api.h"

namespace tolva {

namespace {

using zep::Json;

// The inner join leaves out a release whose product has no def_app row, so it is not among the
// options.
constexpr const char* kReleaseOptions =
    "SELECT d.name,r.prod,r.rev FROM rel_app r INNER JOIN def_app d ON r.prod=d.prod";
// The alias p is needed although nothing is joined: listPublications appends the same WHERE text
// to this statement and to kListPubs.
constexpr const char* kCountPubs = "SELECT COUNT(*) FROM pub_app p";
// Left joins with IFNULL keep a publication in the list when its product or creator has no row;
// the name then reads as an empty text.
constexpr const char* kListPubs =
    "SELECT p.prod,IFNULL(d.name,'') AS name,p.rev,p.forced,p.memo,IFNULL(u.name,'') AS user,p.updated,p.id "
    "FROM pub_app p LEFT JOIN def_app d ON p.prod=d.prod LEFT JOIN _um_users u ON p.creator=u.id";
constexpr const char* kPubPhones = "SELECT phone FROM pub_app_user WHERE pub_id=?";
constexpr const char* kCountPubPhones = "SELECT COUNT(*) FROM pub_app_user WHERE pub_id=?";
constexpr const char* kReleaseExists = "SELECT COUNT(*) FROM rel_app WHERE prod=? AND rev=?";
constexpr const char* kPublicationOf = "SELECT id FROM pub_app WHERE prod=? AND rev=?";
constexpr const char* kUpdatePub = "UPDATE pub_app SET creator=?,forced=?,memo=? WHERE id=?";
// A phone that hits an existing key has its row pointed at the given publication instead of
// failing, which is why the id is bound twice, for the insert and for the update.
constexpr const char* kAttachPhone =
    "INSERT INTO pub_app_user (pub_id,phone) VALUES (?,?) ON DUPLICATE KEY UPDATE pub_id=?";
constexpr const char* kDetachPhones = "DELETE FROM pub_app_user WHERE pub_id=?";
constexpr const char* kWithdraw = "DELETE FROM pub_app WHERE prod=? AND rev=?";
// Source and memo come from rel_app, so a listed publication whose release row is gone gives no
// row here and checkUpdate goes on to the public releases.
constexpr const char* kGrayRelease =
    "SELECT p.rev,p.forced,r.src,r.memo FROM pub_app_user u INNER JOIN pub_app p ON p.id=u.pub_id INNER JOIN "
    "rel_app r ON r.prod=p.prod AND r.rev=p.rev WHERE u.phone=? AND p.prod=? LIMIT 1";
// The newest public release in (lower, upper), with its stages when it has any. A staged one that does not
// offer itself to the client sends the search below it; without stages, one row answers as it always did.
constexpr const char* kPublicRelease =
    "SELECT r.rev,p.forced,r.src,r.memo,s.plan,s.stage,s.state,s.since FROM rel_app r INNER JOIN pub_app p ON "
    "p.prod=r.prod AND p.rev=r.rev LEFT JOIN pub_app_stage s ON s.prod=p.prod AND s.rev=p.rev "
    "WHERE r.prod=? AND r.rev>? AND r.rev<? AND NOT EXISTS (SELECT 1 FROM pub_app_user u WHERE u.pub_id=p.id) "
    "ORDER BY r.rev DESC LIMIT 1";

using appkit::Count;
using appkit::Millis;
using appkit::Refuse;
using appkit::Text;

// ---- publications

zep::Result releaseOptions(sqo::DB& db) {
  struct Product {
    std::string name;
    std::vector<std::int64_t> revs;
  };
  // The query has no ORDER BY, so rows are grouped here: the first row of a product sets its name,
  // and each row adds one revision.
  std::map<std::string, Product> byCode;
  sqo::FetchRow(sqo::Query(db, kReleaseOptions), [&](const sqo::Record& r) {
    auto [it, fresh] = byCode.try_emplace(r.Str("prod"));
    if (fresh) it->second.name = r.Str("name");
    it->second.revs.push_back(r.Int("rev"));
    return true;
  });
  // Points into byCode instead of copying. Map nodes keep their addresses, but the loop below must
  // bind by reference, or the pointers would lead to a copy that is gone after each turn.
  std::vector<std::pair<std::string, Product*>> sorted;
  for (auto& [code, p] : byCode) {
    // Sorting through reverse iterators gives descending order: 3, 12, 7 becomes 12, 7, 3.
    std::sort(p.revs.rbegin(), p.revs.rend());
    sorted.emplace_back(code, &p);
  }
  // The entries arrive in the map's code order, and the stable sort keeps it among products with
  // equal names.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second->name < b.second->name; });
  Json list = Json::array();
  for (const auto& [code, p] : sorted) list.push_back(Json{{"name", p->name}, {"prod", code}, {"revs", p->revs}});
  return zep::Reply::New(200).WithData(std::move(list));
}

zep::Result listPublications(const AppSettings& apps, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  // With opts set, the filters and paging are ignored and the answer is the list of products and
  // revisions.
  if (args.Get<bool>("opts")) return releaseOptions(*apps.db);
  sqo::DB& db = *apps.db;
  std::string where;
  std::vector<sqo::Value> values;
  if (std::string prod = args.Get<std::string>("prod"); !prod.empty()) {
    where += " WHERE p.prod=?";
    values.emplace_back(prod);
  }
  // Revision 0 counts as not given. With both filters the text is " WHERE p.prod=? AND rev=?", so
  // values must be filled in that same order.
  if (std::int64_t rev = args.Get<std::int64_t>("rev"); rev != 0) {
    where += where.empty() ? " WHERE rev=?" : " AND rev=?";
    values.emplace_back(rev);
  }
  // Counted before limit and offset join values, because the counting statement has no
  // placeholders for them.
  const std::int64_t total = Count(db, kCountPubs + where, values);
  const std::int64_t limit = args.Get<std::int64_t>("limit");
  values.emplace_back(limit);
  // Pages count from 1: page 3 with a limit of 20 skips 40 rows.
  values.emplace_back(limit * (args.Get<std::int64_t>("page") - 1));
  std::vector<Json> rows;
  // Runs parallel to rows, so ids[i] belongs to rows[i]. The phone and stage queries use it after
  // the list itself has been read through.
  std::vector<std::int64_t> ids;
  sqo::FetchRow(
      sqo::QueryArgs(db, kListPubs + where + " ORDER BY p.updated DESC LIMIT ? OFFSET ?", values),
      [&](const sqo::Record& r) {
        ids.push_back(r.Int("id"));
        rows.push_back(Json{{"id", r.Int("id")},
                            {"name", r.Str("name")},
                            {"prod", r.Str("prod")},
                            {"rev", r.Int("rev")},
                            {"forced", r.Int("forced")},
                            {"memo", r.Str("memo")},
                            {"user", r.Str("user")},
                            {"updated", Millis(r.Time("updated"))}});
        return true;
      });
  Json list = Json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string phones;
    sqo::FetchRow(sqo::Query(db, kPubPhones, ids[i]), [&](const sqo::Record& r) {
      phones += (phones.empty() ? "" : ",") + r.Str("phone");
      return true;
    });
    // Having no phone rows is what makes a publication public, the same test kPublicRelease makes
    // with NOT EXISTS.
    rows[i]["public"] = phones.empty() ? 1 : 0;
    // Only staged publications carry the key, so that every other row reads as it always did.
    if (auto staged = appstage::Load(db, rows[i]["prod"].get<std::string>(), rows[i]["rev"].get<std::int64_t>())) {
      rows[i]["stage"] = appstage::View(*staged, appstage::NowMillis());
    }
    rows[i]["phones"] = std::move(phones);
    list.push_back(std::move(rows[i]));
  }
  return zep::Reply::New(200).WithData(Json{{"total", total}, {"list", std::move(list)}});
}

// Blank items are dropped: "7, ,8," gives "7" and "8". A text of commas and blanks alone gives an
// empty list, which publish takes as a public release.
std::vector<std::string> splitPhones(const std::string& all) {
  std::vector<std::string> out;
  std::string_view rest = base::TrimSpace(all);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = base::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Publishing the same product and revision again updates the existing row. The release, the phones
// and the stages are checked before the transaction begins, so a refused request writes nothing.
zep::Result publish(const AppSettings& apps, zep::Args& args, zep::ResponseWriter&, zep::Request& r) {
  sqo::DB& db = *apps.db;
  const std::string prod = args.Get<std::string>("prod");
  const std::int64_t rev = args.Get<std::int64_t>("rev");
  if (Count(db, kReleaseExists, {prod, rev}) == 0) return Refuse(400, "产品标识'%s'或版本号'%d'非法", {prod, rev});
  const std::vector<std::string> phones = splitPhones(args.Get<std::string>("phones"));
  // Stages open a public publication step by step; a gray list names its phones itself.
  std::optional<std::vector<appstage::Stage>> plan;
  // Blank text leaves plan unset, which means "no stages given" and is handled apart from a parsed
  // plan below. ParseStages throws on a malformed one.
  if (!base::TrimSpace(args.Get<std::string>("stages")).empty()) {
    if (!phones.empty()) return Refuse(400, "灰度发布不能分阶段发布");
    plan = appstage::ParseStages(args.Get<std::string>("stages"));
  }
  const usermgr::Token* caller = usermgr::CallerToken(args);
  // A call without a token is stored with creator 0.
  const std::uint64_t creator = caller ? caller->ID : 0;
  const std::int64_t forced = args.Get<bool>("forced") ? 1 : 0;
  const std::string memo = Text(args, "memo");

  // The publication, its phones and its stages all go through this one transaction, so a new
  // staged publication is not visible to clients without its stages, which would open it to all of
  // them.
  sqo::Tx tx = sqo::Begin(db);
  std::int64_t id = 0;
  // Keeping the id of an existing row keeps the phones attached to it, since pub_app_user refers
  // to that id.
  if (sqo::Scan(sqo::Query(tx, kPublicationOf, prod, rev), id)) {
    sqo::Exec(tx, kUpdatePub, creator, forced, memo, id);
  } else {
    id = sqo::InsertRow(tx, "pub_app",
                        sqo::Fields{{"prod", prod}, {"rev", rev}, {"creator", creator}, {"forced", forced}, {"memo", memo}});
  }
  // Phones listed before and missing now stay attached; an empty list makes the publication public.
  for (const auto& phone : phones) sqo::Exec(tx, kAttachPhone, id, phone, id);
  if (phones.empty()) sqo::Exec(tx, kDetachPhones, id);
  // Publishing again without stages keeps the stages a publication has: a changed note must not open it to
  // everybody at once. Publishing with stages starts them over.
  if (!plan) {
    tx.Done();
    return zep::Reply::New(200);
  }
  // A failed start is still written to the operation log, without stage figures, and then thrown
  // on so that the caller gets the error too.
  try {
    appstage::Start(tx, prod, rev, *plan, appstage::NowMillis());
    tx.Done();
  } catch (...) {
    appstage::LogChange(db, args, r, prod, rev, "start", std::nullopt, act::ToError(std::current_exception()).message());
    throw;
  }
  // Read again after Done(), so the log entry shows the stages as stored.
  appstage::LogChange(db, args, r, prod, rev, "start", appstage::Load(db, prod, rev), "");
  return zep::Reply::New(200);
}

zep::Result withdraw(const AppSettings& apps, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  sqo::DB& db = *apps.db;
  const std::string prod = args.Get<std::string>("prod");
  const std::int64_t rev = args.Get<std::int64_t>("rev");
  std::int64_t id = 0;
  if (!sqo::Scan(sqo::Query(db, kPublicationOf, prod, rev), id)) {
    return Refuse(400, "产品标识(%s)或版本号(%d)非法", {prod, rev});
  }
  // Phones have to be detached first; publishing the same revision with an empty phone list does
  // that.
  if (Count(db, kCountPubPhones, {id}) > 0) return Refuse(424, "此版本存在灰度设备，请先清楚灰度设备再操作");
  // The stage row goes in the same transaction. Left behind, it would apply again as soon as the
  // same revision was published once more without stages.
  sqo::Tx tx = sqo::Begin(db);
  sqo::Exec(tx, kWithdraw, prod, rev);
  appstage::Remove(tx, prod, rev);
  tx.Done();
  return zep::Reply::New(200);
}

// ---- update check

// The version text inside a public link "…/<prod>_<rev>.<version>-<suffix>.apk".
std::string versionOfLink(const std::string& link, std::int64_t rev) {
  // For "app_12.3.4-release.apk" and revision 12, the text after the first '_' is cut at a further
  // '_' if there is one, then at '-', leaving "12.3.4"; dropping the length of "12." returns
  // "3.4".
  const std::size_t first = link.find('_');
  act::Assert(first != std::string::npos, "update link without '_': " + link);
  std::string piece = link.substr(first + 1, link.find('_', first + 1) - first - 1);
  piece = piece.substr(0, piece.find('-'));
  const std::string lead = std::to_string(rev) + ".";
  act::Assert(piece.size() >= lead.size(), "update link without a version: " + link);
  return piece.substr(lead.size());
}

// The gray list is asked first and ends the check when it has a row; only then are public releases
// searched downwards from the newest.
zep::Result checkUpdate(const AppSettings& apps, zep::Args& args, zep::ResponseWriter& w, zep::Request&) {
  sqo::DB& db = *apps.db;
  const std::string product = args.Get<std::string>("product");
  const std::string client = args.Get<std::string>("cli_id");
  const std::string current = args.Get<std::string>("cur_ver");
  // A client that names no version has nothing to compare, so it is sent straight to the file.
  const bool download = args.Get<bool>("download") || current.empty();

  // Only the part before the first dot counts: "12.3.1" is revision 12, and an empty text or ".5"
  // is revision 0.
  std::string revText = current.substr(0, current.find('.'));
  if (revText.empty()) revText = "0";
  std::optional<std::int64_t> n;
  // Checking the digits first keeps signs, blanks and letters out, so n stays empty for them and
  // the request is refused.
  if (revText.find_first_not_of("0123456789") == std::string::npos) n = zep::ParseInt(revText, 10, 64);
  if (!n) return Refuse(400, "'%s'不是合法的版本号", {current.empty() ? std::string("0") : current});

  std::int64_t rev = 0, forced = 0;
  std::string src, memo;
  // A listed phone gets its publication's revision, even a lower one: the gray list may move it back.
  if (!client.empty() && sqo::Scan(sqo::Query(db, kGrayRelease, client, product), rev, forced, src, memo)) {
    if (rev == *n) return Refuse(404, "没有更新");
    const std::string link = AppLink(apps, product, src);
    if (download) return zep::Reply::New(302).WithData(link);
    return zep::Reply::New(200).WithData(Json{{"rev", rev}, {"forced", forced}, {"src", link}, {"memo", memo}});
  }
  bool found = false;
  // Read once, so that every staged release in the search is judged at the same moment.
  const std::int64_t now = appstage::NowMillis();
  // Each turn asks for one row between n and upper, both excluded. With the client at 5 and
  // releases 6 and 7, a withheld 7 sets upper to 7 and the next turn finds 6; if 6 is withheld
  // too, upper - 1 is 5 and the loop ends with no update. upper falls on each further turn, so the
  // search comes to an end.
  for (std::int64_t upper = std::numeric_limits<std::int64_t>::max(); !found && upper - 1 > *n;) {
    bool more = false;
    sqo::FetchRow(sqo::Query(db, kPublicRelease, product, *n, upper), [&](const sqo::Record& r) {
      upper = r.Int("rev");
      // A staged publication that does not offer itself to this client leaves it the next older one.
      if (auto staged = appstage::FromRow(r); staged && !appstage::Offers(*staged, client, product, upper, now)) {
        more = true;
        return false;
      }
      rev = upper;
      forced = r.Int("forced");
      src = r.Str("src");
      memo = r.Str("memo");
      found = true;
      return false;
    });
    // Reached without more when a release was taken or when the query gave no row.
    if (!more) break;
  }
  if (found) {
    const std::string link = AppLink(apps, product, src);
    if (download) {
      w.Header().Set("Location", link);
      w.WriteHeader(302);
      return zep::Done{};
    }
    return zep::Reply::New(200).WithData(
        Json{{"rev", versionOfLink(link, rev)}, {"forced", forced}, {"src", link}, {"memo", memo}});
  }
  return Refuse(404, "没有更新");
}

}  // namespace

// Reading the list needs only a valid token; the two changing methods run mayPublish as well
// before their handler.
void Apps::RegisterPubAPIs(zep::Mux& mux, const zep::Action& checkToken) const {
  // Publishing and withdrawing need the role behind the console's "rel_app_pub" right.
  const zep::Action mayPublish = usermgr::RoleIs({usermgr::kRolePublisher});
  auto token = vela::TokenParam().IsRequired();

  auto pub = zep::API::New("/api/ui/app/pub");
  pub->Handle(zep::Handler("GET")
                  .WithHelp("APP产品发布管理")
                  .WithParams(token, zep::NewParam<std::string>("prod").WithHelp("产品码"),
                              zep::NewParam<std::int64_t>("rev").WithHelp("版本号"),
                              zep::NewParam<bool>("opts").WithHelp("获取APP与版本选项"),
                              zep::NewParam<std::string>("memo").WithHelp("发布说明"),
                              zep::NewParam<bool>("forced").WithHelp("是否强制更新"),
                              zep::NewParam<std::string>("phones").WithHelp("灰度手机号"),
                              vela::PageParam(),
                              vela::LimitParam())
                  .WithActions({checkToken, zep::Bind(settings_, listPublications)}));
  pub->Handle(
      zep::Handler("POST")
          .WithHelp("发布APP产品")
          .WithParams(
              token, zep::NewParam<std::string>("prod").IsRequired().WithHelp("产品码"),
              zep::NewParam<std::int64_t>("rev").IsRequired().WithHelp("版本号"),
              zep::NewParam<std::string>("memo").WithRules({zep::TextMaxBytes(65535)}).WithHelp("发布说明"),
              zep::NewParam<bool>("forced").WithHelp("是否强制更新"),
              zep::NewParam<std::string>("phones")
                  .WithRules({zep::ListItemsMaxLength(64)})
                  .WithHelp("灰度手机号"),
              zep::NewParam<std::string>("stages")
                  .WithRules({zep::TextMaxLength(256)})
                  .WithHelp("分阶段发布: 各阶段的客户端百分比与最短时长, 如 10:24h,50:48h,100"))
          .WithActions({checkToken, mayPublish, zep::Bind(settings_, publish)}));
  pub->Handle(zep::Handler("DELETE")
                  .WithHelp("删除APP产品")
                  .WithParams(token, zep::NewParam<std::string>("prod").IsRequired().WithHelp("产品码"),
                              zep::NewParam<std::int64_t>("rev").IsRequired().WithHelp("版本号"))
                  .WithActions({checkToken, mayPublish, zep::Bind(settings_, withdraw)}));
  zep::Register(pub, &mux);
  // The stage calls share this token check and role, so whoever may publish may also move the
  // stages.
  appstage::RegisterAPIs(mux, settings_->db, checkToken, mayPublish);

  auto upd = zep::API::New("/api/upd/app");
  // No token is asked for here: cli_id alone selects the gray list entry and the client's place in
  // a staged release.
  upd->Handle(zep::Handler("GET")
                  .WithHelp("获取APP升级信息")
                  .WithParams(zep::NewParam<std::string>("product").IsRequired().WithHelp("产品标识"),
                              zep::NewParam<std::string>("cli_id").WithHelp("客户端标识（用于灰度升级）"),
                              zep::NewParam<std::string>("cur_ver").WithHelp("当前版本"),
                              zep::NewParam<bool>("download").WithHelp("直接下载新版本"))
                  .WithActions({zep::Bind(settings_, checkUpdate)}));
  zep::Register(upd, &mux);
}

}  // namespace tolva
