#include "tolva/app.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <openssl/rand.h>
#include <re2/re2.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "act/act.h"
#include "base/text.h"
#include "sqo/sqo.h"
#include "tolva/app_stage.h"
#include "usermgr/role.h"
#include "usermgr/umapi.h"
#include "vela/paging.h"
#include "vela/token_param.h"
#include "zep/api.h"

namespace tolva {

namespace {

namespace fs = std::filesystem;
using zep::Json;

// Ends without a condition, like kListProducts, so that listProducts can append the same WHERE
// text to both and the total matches the filtered rows.
constexpr const char* kCountProducts = "SELECT COUNT(*) FROM def_app";
constexpr const char* kListProducts = "SELECT prod,name,secret FROM def_app";
constexpr const char* kProductExists = "SELECT COUNT(*) FROM def_app WHERE prod=?";
constexpr const char* kStoredProduct = "SELECT prod FROM def_app WHERE prod=?";
constexpr const char* kRenameProduct = "UPDATE def_app SET name=? WHERE prod=?";
// MAX over an empty table is NULL; IFNULL makes it 0, so the first product gets seq 1.
constexpr const char* kNextSeq = "SELECT IFNULL(MAX(seq), 0) FROM def_app";
constexpr const char* kDeleteProduct = "DELETE FROM def_app WHERE prod=?";
// The LEFT JOIN keeps releases whose creator has no user row, such as the creator 0 stored when
// there is no caller; their user reads as ''. The descending rev order decides which releases
// listReleases keeps.
constexpr const char* kListReleases =
    "SELECT r.rev,r.src,r.memo,IFNULL(u.name,'') AS user,r.created FROM rel_app r LEFT JOIN _um_users u ON "
    "r.creator=u.id WHERE r.prod=? ORDER BY r.rev DESC";
constexpr const char* kDeleteRelease = "DELETE FROM rel_app WHERE prod=? AND rev=?";
constexpr const char* kPublicationOf = "SELECT id FROM pub_app WHERE prod=? AND rev=?";
constexpr const char* kDeletePubPhones = "DELETE FROM pub_app_user WHERE pub_id=?";
constexpr const char* kDeletePub = "DELETE FROM pub_app WHERE id=?";
// On a key collision only memo changes, while src and creator keep their first values. That is why
// memo is bound twice.
constexpr const char* kSaveRelease =
    "INSERT INTO rel_app (prod,rev,src,creator,memo) VALUES (?,?,?,?,?) ON DUPLICATE KEY UPDATE memo=?";

constexpr std::size_t kKeptReleases = 10;
constexpr int kSecretLength = 32;

using appkit::Count;
using appkit::Millis;
using appkit::Refuse;
using appkit::Text;

// 32 characters drawn uniformly from a-z, A-Z and 0-9: bytes of 248 and above are dropped so that every
// character is equally likely.
std::string newSecret() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  while (out.size() < kSecretLength) {
    // On average 62 of the 64 bytes are usable, so one fill normally covers the 32 characters; the
    // outer loop handles a shortfall.
    unsigned char buf[64];
    act::Assert(RAND_bytes(buf, sizeof buf) == 1, "crypto/rand: read failed");
    for (unsigned char b : buf) {
      // 248 is 4 * 62, so the accepted bytes hit each index exactly four times: 247 gives 61, the
      // final '9'. Accepting 248 to 255 would favour 'a' to 'h'.
      if (b >= 248 || out.size() == kSecretLength) continue;
      out += kAlphabet[b % 62];
    }
  }
  return out;
}

// The code becomes a folder name and the part of a package name before '_', so it must not contain
// '/', '.' or '_'. The length is counted in bytes, and the loop variable is unsigned because
// isalnum is undefined for negative values other than EOF.
bool validProductCode(const std::string& prod) {
  if (prod.size() < 2 || prod.size() > 32) return false;
  for (unsigned char c : prod) {
    if (!std::isalnum(c)) return false;
  }
  return true;
}

// The last element of a slash-separated path: "" gives ".", slashes only give "/".
std::string baseName(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return p;
  // Trailing slashes are gone by now, so "a/b/" gives "b". registerRelease relies on this to drop
  // the folders in front of an uploaded file's name.
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Follows symbolic links, and answers false for a folder as well as for a path that stat cannot
// read.
bool regularFile(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- products

zep::Result listProducts(const AppSettings& apps, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  sqo::DB& db = *apps.db;
  std::string where;
  std::vector<sqo::Value> values;
  if (std::string name = Text(args, "name"); !name.empty()) {
    where = " WHERE (name LIKE ? OR prod LIKE ?)";
    values.emplace_back("%" + name + "%");
    values.emplace_back("%" + name + "%");
  }
  const std::int64_t page = args.Get<std::int64_t>("page");
  std::int64_t total = 0;
  std::string sql = kListProducts + where;
  if (page > 0) {
    total = Count(db, kCountProducts + where, values);
    if (total == 0) return zep::Reply::New(200).WithData(Json{{"total", 0}, {"list", Json::array()}});
    const std::int64_t limit = args.Get<std::int64_t>("limit");
    sql += " ORDER BY seq DESC LIMIT ? OFFSET ?";
    values.emplace_back(limit);
    values.emplace_back(limit * (page - 1));
  }
  Json list = Json::array();
  sqo::FetchRow(sqo::QueryArgs(db, sql, values), [&](const sqo::Record& r) {
    list.push_back(Json{{"prod", r.Str("prod")}, {"name", r.Str("name")}, {"secret", r.Str("secret")}});
    return true;
  });
  if (page <= 0) return zep::Reply::New(200).WithData(std::move(list));
  return zep::Reply::New(200).WithData(Json{{"total", total}, {"list", std::move(list)}});
}

zep::Result saveProduct(const AppSettings& apps, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  sqo::DB& db = *apps.db;
  const std::string prod = Text(args, "prod");
  if (prod.empty()) return Refuse(400, "'prod'不能为空");
  if (!validProductCode(prod)) return Refuse(400, "'prod'格式错误,仅支持2~32位的数字和字母");
  const std::string name = Text(args, "name");
  if (name.empty()) return Refuse(400, "name不能为空");
  if (Count(db, kProductExists, {prod}) > 0) {
    sqo::Exec(db, kRenameProduct, name, prod);
    return zep::Reply::New(200);
  }
  std::int64_t seq = 0;
  sqo::Scan(sqo::Query(db, kNextSeq), seq);
  sqo::InsertRow(db, "def_app", sqo::Fields{{"prod", prod}, {"name", name}, {"secret", newSecret()}, {"seq", seq + 1}});
  return zep::Reply::New(200);
}

zep::Result deleteProduct(const AppSettings& apps, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  const std::string prod = Text(args, "prod");
  if (prod.empty()) return Refuse(400, "'prod'不能为空");
  sqo::Exec(*apps.db, kDeleteProduct, prod);
  return zep::Reply::New(200);
}

// ---- releases

// A release and its publication go together; the package file stays.
void pruneRelease(sqo::DB& db, const std::string& prod, std::int64_t rev) {
  sqo::Tx tx = sqo::Begin(db);
  sqo::Exec(tx, kDeleteRelease, prod, rev);
  std::int64_t pub = 0;
  if (sqo::Scan(sqo::Query(tx, kPublicationOf, prod, rev), pub)) {
    sqo::Exec(tx, kDeletePubPhones, pub);
    sqo::Exec(tx, kDeletePub, pub);
  }
  appstage::Remove(tx, prod, rev);
  tx.Done();
}

zep::Result listReleases(const AppSettings& apps, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  sqo::DB& db = *apps.db;
  const std::string prod = Text(args, "prod");
  if (prod.empty()) return Refuse(400, "prod不能为空");
  Json list = Json::array();
  std::vector<std::int64_t> pruned;
  sqo::FetchRow(sqo::Query(db, kListReleases, prod), [&](const sqo::Record& r) {
    const std::int64_t rev = r.Int("rev");
    if (list.size() >= kKeptReleases) {
      pruned.push_back(rev);
      return true;
    }
    const std::string src = r.Str("src");
    list.push_back(Json{{"rev", std::to_string(rev)},
                        {"memo", r.Str("memo")},
                        {"user", r.Str("user")},
                        {"src", src},
                        {"url", AppLink(apps, prod, src)},
                        {"created", Millis(r.Time("created"))},
                        {"prod", prod}});
    return true;
  });
  for (std::int64_t rev : pruned) pruneRelease(db, prod, rev);
  return zep::Reply::New(200).WithData(std::move(list));
}

zep::Result registerRelease(const AppSettings& apps, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  sqo::DB& db = *apps.db;
  const std::string base = baseName(args.Get<std::string>("file"));
  const std::string code = base.substr(0, base.find('_'));
  std::string prod;
  if (!sqo::Scan(sqo::Query(db, kStoredProduct, code), prod)) return Refuse(400, "产品码'%s'未定义", {code});

  const RE2 pattern("^" + RE2::QuoteMeta(prod) + R"(_(\d+)\.\S+\.(apk|exe)$)");
  std::string digits;
  std::optional<std::int64_t> parsed;
  if (RE2::FullMatch(base, pattern, &digits)) parsed = zep::ParseInt(digits, 10, 64);
  if (!parsed) return Refuse(400, "'%s'不是合法的文件名", {base});
  const std::int64_t rev = *parsed;

  const fs::path folder = fs::path(apps.appDir) / prod;
  const fs::path placed = folder / base;
  const fs::path uploaded = fs::path(apps.storeDir) / base;
  std::error_code ec;
  fs::create_directories(folder, ec);
  act::Assert(!ec, "mkdir " + folder.string() + ": " + ec.message());
  bool moved = false;
  if (!regularFile(placed)) {
    if (!regularFile(uploaded)) return Refuse(400, "'%s'未上传到服务器", {base});
    fs::rename(uploaded, placed, ec);
    act::Assert(!ec, "rename " + uploaded.string() + ": " + ec.message());
    moved = true;
  }
  try {
    const std::string memo = Text(args, "memo");
    const usermgr::Token* caller = usermgr::CallerToken(args);
    sqo::Exec(db, kSaveRelease, prod, rev, base, caller ? caller->ID : 0, memo, memo);
  } catch (...) {
    // The upload stays where it was, so that registering again finds it.
    if (moved) fs::rename(placed, uploaded, ec);
    throw;
  }
  return zep::Reply::New(200);
}

zep::Result deleteRelease(const AppSettings& apps, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  sqo::DB& db = *apps.db;
  const std::string prod = args.Get<std::string>("prod");
  const std::int64_t rev = args.Get<std::int64_t>("rev");
  if (Count(db, kPublicationOf, {prod, rev}) > 0) return Refuse(403, "该产品版本仍处于发布状态，请先删除发布");
  const std::int64_t deleted = sqo::RowsAffected(sqo::Exec(db, kDeleteRelease, prod, rev));

  // Only the APK packages of the revision go; a product code that is no plain folder name names no folder.
  const fs::path folder = fs::path(apps.appDir) / prod;
  if (validProductCode(prod)) {
    const std::string glob = prod + "_" + std::to_string(rev) + ".*.apk";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string f = it->path().filename().string();
      if (::fnmatch(glob.c_str(), f.c_str(), 0) == 0) fs::remove(it->path(), ec);
    }
  }
  return zep::Reply::New(200).WithData(zep::Sprintf("删除%d个版本", {deleted}));
}

}  // namespace

namespace appkit {

std::string Text(const zep::Args& args, const char* name) {
  return std::string(base::TrimSpace(args.Get<std::string>(name)));
}

zep::Reply Refuse(int code, std::string mesg, std::vector<zep::Arg> args) {
  return zep::Reply::New(code).WithHelp(std::move(mesg), std::move(args));
}

std::int64_t Count(sqo::Operator& op, const std::string& sql, const std::vector<sqo::Value>& args) {
  std::int64_t n = 0;
  sqo::Scan(sqo::QueryArgs(op, sql, args), n);
  return n;
}

std::int64_t Millis(const sqo::Time& t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.At().time_since_epoch()).count();
}

}  // namespace appkit

Apps::Apps(AppSettings settings) {
  act::Assert(settings.db != nullptr, "apps: no database");
  settings_ = std::make_shared<const AppSettings>(std::move(settings));
  appstage::EnsureTable(*settings_->db);
  keeper_ = std::make_shared<appstage::Keeper>(settings_->db);
}

std::string AppLink(const AppSettings& apps, const std::string& prod, const std::string& file) {
  // The names are the product's and the file's own: each is one segment of the link, whatever it holds.
  return zep::Sprintf("%s/dl/app/%s/%s",
                      {apps.domainPfx, zep::EscapePathSegment(prod), zep::EscapePathSegment(file)});
}

void Apps::RegisterAPIs(zep::Mux& mux, const zep::Action& checkToken) const {
  // Writes need the role that shows them in the console: app definitions that of their menu entry, packages
  // that of the "rel_app_add" right. Reading stays open to any valid token.
  const zep::Action mayDefine = usermgr::RoleIs({usermgr::kRoleAppDefiner});
  const zep::Action mayAdd = usermgr::RoleIs({usermgr::kRoleAppAdder});
  auto token = vela::TokenParam().IsRequired();

  auto app = zep::API::New("/api/ui/app");
  app->Handle(zep::Handler("GET")
                  .WithHelp("app产品定义管理")
                  .WithParams(token, zep::NewParam<std::string>("name").WithHelp("APP名称"),
                              zep::NewParam<std::int64_t>("page").WithDefault(1).WithHelp("返回的页码"),
                              vela::LimitParam())
                  .WithActions({checkToken, zep::Bind(settings_, listProducts)}));
  app->Handle(
      zep::Handler("POST")
          .WithHelp("新增app产品定义")
          .WithParams(
              token, zep::NewParam<std::string>("prod").IsRequired().WithHelp("APK包标识"),
              zep::NewParam<std::string>("name").WithRules({zep::TextMaxLength(128)}).WithHelp("APP名称"))
          .WithActions({checkToken, mayDefine, zep::Bind(settings_, saveProduct)}));
  app->Handle(zep::Handler("DELETE")
                  .WithHelp("删除app产品定义")
                  .WithParams(token, zep::NewParam<std::string>("prod").IsRequired().WithHelp("APK包标识"),
                              zep::NewParam<std::string>("name").WithHelp("APP名称"))
                  .WithActions({checkToken, mayDefine, zep::Bind(settings_, deleteProduct)}));
  zep::Register(app, &mux);

  auto rel = zep::API::New("/api/ui/app/rel");
  rel->Handle(zep::Handler("GET")
                  .WithHelp("获取APP产品版本列表")
                  .WithParams(token, zep::NewParam<std::string>("prod").WithHelp("产品码"))
                  .WithActions({checkToken, zep::Bind(settings_, listReleases)}));
  rel->Handle(
      zep::Handler("POST")
          .WithHelp("上传APP产品版本")
          .WithParams(
              token, zep::NewParam<std::string>("file").IsRequired().WithHelp("上传文件名"),
              zep::NewParam<std::string>("memo").WithRules({zep::TextMaxBytes(65535)}).WithHelp("发布注记"))
          .WithActions({checkToken, mayAdd, zep::Bind(settings_, registerRelease)}));
  rel->Handle(zep::Handler("DELETE")
                  .WithHelp("删除APP产品版本")
                  .WithParams(token, zep::NewParam<std::string>("prod").IsRequired().WithHelp("产品码"),
                              zep::NewParam<std::int64_t>("rev").IsRequired().WithHelp("版本号"))
                  .WithActions({checkToken, mayAdd, zep::Bind(settings_, deleteRelease)}));
  zep::Register(rel, &mux);
}

}  // namespace tolva
