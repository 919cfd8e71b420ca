/*
 * Client for an ERP's HTTP API, with a session kept in Config. Init copies the settings into the
 * shared Default() object and logs in; the free query functions then work on that object. Both
 * distributor queries call ValidateToken first, which logs in again when the ERP answers 401,
 * while QueryBoardSN sends no token. Failures leave as exceptions, either the ERP's zep::Reply or
 * an act::Error. The mutex covers only the token and uid, not the settings.
 */
#include "erp/erp.h"

#include "act/act.h"
#include "vela/request.h"
#include "vela/static_auth.h"
#include "zep/reply.h"

namespace erp {
namespace {

constexpr char kLoginPath[] = "/api/um/login";
constexpr char kVerifyPath[] = "/api/um/token/verify";
constexpr char kBoardSNPath[] = "/api/query/partsn";
constexpr char kDeviceDistributorPath[] = "/api/distributor/device";
constexpr char kDistributorsPath[] = "/api/distributor";

using zep::Json;

// A request that succeeded yields no reply, so this does nothing then; otherwise the reply itself
// is thrown.
void raise(std::optional<zep::Reply> rep) {
  if (rep) throw std::move(*rep);
}

[[noreturn]] void cannotDecode(const Json& j, const char* into) {
  throw act::Error(std::string("json: cannot unmarshal ") + j.type_name() + " into " + into);
}

// A member of an object; null when absent.
const Json& member(const Json& obj, const char* name) {
  // Static, so the reference returned for an absent name stays valid after the call. Callers treat
  // absent and null alike and keep their defaults.
  static const Json kNull;
  auto it = obj.find(name);
  return it == obj.end() ? kNull : *it;
}

}  // namespace

Config::Config(const Config& other)
    : Addr(other.Addr), ApiKey(other.ApiKey), ApiSecret(other.ApiSecret), TotpSecret(other.TotpSecret) {
  // The mutex is not copied; the new object has its own. Holding the source's lock keeps token and
  // uid from the same login together.
  std::lock_guard lock(other.mu_);
  token_ = other.token_;
  uid_ = other.uid_;
}

Config& Config::operator=(const Config& other) {
  if (this == &other) return *this;
  Addr = other.Addr;
  ApiKey = other.ApiKey;
  ApiSecret = other.ApiSecret;
  TotpSecret = other.TotpSecret;
  // scoped_lock takes both mutexes without deadlock even if another thread assigns the other way
  // round. The self-check above keeps it from locking one mutex twice.
  std::scoped_lock lock(mu_, other.mu_);
  token_ = other.token_;
  uid_ = other.uid_;
  return *this;
}

std::string Config::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::uint64_t Config::Uid() const {
  std::lock_guard lock(mu_);
  return uid_;
}

// Sets both values under one lock, so a copy never pairs one login's token with another's uid.
// Separate calls to Token() and Uid() give no such promise.
void Config::setSession(std::string token, std::uint64_t uid) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
  uid_ = uid;
}

void Config::init() {
  // The paths start with '/', so one trailing slash is dropped. This comes before the empty check,
  // so an Addr of just "/" is refused too.
  if (!Addr.empty() && Addr.back() == '/') Addr.pop_back();
  if (Addr.empty()) throw act::Error("ERP地址未配置");
  M2MLogin();
}

void Config::M2MLogin() {
  auto req = vela::MakeRequest("POST", Addr + kLoginPath, {{"apikey", {ApiKey}}, {"realm", {"erp"}}});
  req.peer = vela::Peer::Erp;
  std::uint64_t id = 0;
  std::string sealed;
  // A failed request throws here, before setSession, and leaves the old session in place. Missing
  // fields leave id at 0 and sealed empty.
  raise(vela::ExecHapRequest(req, [&](const Json& data) {
    if (!data.is_object()) cannotDecode(data, "login reply");
    if (const Json& v = member(data, "id"); !v.is_null()) id = v.get<std::uint64_t>();
    if (const Json& v = member(data, "token"); !v.is_null()) sealed = v.get<std::string>();
  }));

  vela::StaticAuth auth{ApiKey, ApiSecret, TotpSecret};
  std::string token;
  // The token arrives encoded; Decode uses the key, secret and TOTP secret to recover the one that
  // later requests send as "t".
  if (auto err = auth.Decode(sealed, token)) {
    // No usable token is better than a stale one: later checks then log in again.
    setSession("", Uid());
    throw *err;
  }
  setSession(std::move(token), id);
}

// May replace the token, so callers must read Token() after this returns, not before. A status
// other than 401 is thrown on without a new login.
void Config::ValidateToken() {
  auto req = vela::MakeRequest("GET", Addr + kVerifyPath, {{"t", {Token()}}});
  req.peer = vela::Peer::Erp;
  auto rep = vela::ExecHapRequest(req);
  if (!rep) return;
  if (rep->Code == 401) {
    M2MLogin();
    return;
  }
  throw std::move(*rep);
}

std::string Config::QueryBoardSN(const std::string& traceParent, const std::string& sn) {
  // An empty serial is answered without asking the ERP.
  if (sn.empty()) return "";
  auto req = vela::MakeRequest("GET", Addr + kBoardSNPath, {{"sn", {sn}}});
  req.peer = vela::Peer::Erp;
  vela::SetTraceParent(req, traceParent);
  std::string board;
  raise(vela::ExecHapRequest(req, board));
  return board;
}

std::int64_t Config::QueryDistributor(const std::string& traceParent, const std::string& sn) {
  ValidateToken();
  auto req = vela::MakeRequest("GET", Addr + kDeviceDistributorPath, {{"sn", {sn}}, {"t", {Token()}}});
  req.peer = vela::Peer::Erp;
  vela::SetTraceParent(req, traceParent);
  std::int64_t id = 0;
  auto rep = vela::ExecHapRequest(req, id);
  // Must come before raise, which would throw the 404. A 404 from ValidateToken is not caught here
  // and still throws.
  if (rep && rep->Code == 404) return 0;  // a device the ERP never sold
  raise(std::move(rep));
  return id;
}

std::vector<ErpDistributor> Config::GetDistributor(const std::string& traceParent, const std::string& name) {
  ValidateToken();
  auto req = vela::MakeRequest("GET", Addr + kDistributorsPath,
                               {{"name", {name}}, {"nopage", {"true"}}, {"t", {Token()}}});
  req.peer = vela::Peer::Erp;
  vela::SetTraceParent(req, traceParent);
  std::vector<ErpDistributor> list;
  raise(vela::ExecHapRequest(req, [&](const Json& data) {
    // Anything but an array, null included, is an error; an empty array gives an empty list.
    if (!data.is_array()) cannotDecode(data, "[]erp.ErpDistributor");
    for (const auto& item : data) {
      if (!item.is_object()) cannotDecode(item, "erp.ErpDistributor");
      ErpDistributor d;
      if (const Json& v = member(item, "id"); !v.is_null()) d.ID = v.get<std::int64_t>();
      if (const Json& v = member(item, "name"); !v.is_null()) d.Name = v.get<std::string>();
      list.push_back(std::move(d));
    }
  }));
  return list;
}

Config& Default() {
  static Config config;
  return config;
}

void Init(const Config& settings) {
  Config& c = Default();
  // Logging in on the shared object, not on settings, puts the token where the free functions read
  // it. If the login throws, the new settings stay in place.
  c = settings;
  c.init();
}

std::string QueryBoardSN(const std::string& traceParent, const std::string& sn) {
  return Default().QueryBoardSN(traceParent, sn);
}

std::int64_t QueryDistributor(const std::string& traceParent, const std::string& sn) {
  return Default().QueryDistributor(traceParent, sn);
}

std::vector<ErpDistributor> GetDistributor(const std::string& traceParent, const std::string& name) {
  return Default().GetDistributor(traceParent, name);
}

}  // namespace erp
