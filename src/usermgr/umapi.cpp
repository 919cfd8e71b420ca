#include "usermgr/umapi.h"

#include <curl/curl.h>

#include <limits>
#include <memory>
#include <shared_mutex>
#include <type_traits>

#include "act/act.h"
#include "lum/lum.h"
#include "usermgr/internal/token_reader.h"
#include "vela/transport.h"
#include "vela/i18n.h"
#include "vela/request.h"
#include "zep/args.h"
#include "zep/http.h"
#include "zep/param.h"

namespace usermgr {
namespace {

using zep::Json;

// ---- decoding with the UMS's rules: absent and null leave the zero value, a wrong type raises

const char* kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

[[noreturn]] void wrongType(const Json& v, std::string_view what, std::string_view want) {
  throw act::Error("json: cannot unmarshal " + std::string(kindOf(v)) + " " +
                   act::Clip(v.dump(-1, ' ', false, Json::error_handler_t::replace), 256) + " into " +
                   std::string(what) + " of type " + std::string(want));
}

void requireObject(const Json& j, std::string_view what) {
  if (!j.is_object()) wrongType(j, what, "object");
}

void decode(const Json& j, std::string& out, std::string_view what) {
  if (!j.is_string()) wrongType(j, what, "string");
  out = j.get<std::string>();
}

void decode(const Json& j, bool& out, std::string_view what) {
  if (!j.is_boolean()) wrongType(j, what, "bool");
  out = j.get<bool>();
}

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void decode(const Json& j, T& out,
                                                                        std::string_view what) {
  const char* want = std::is_signed_v<T> ? "signed integer" : "unsigned integer";
  // Has to be asked first, because is_number_integer is true for unsigned values as well, and
  // 18446744073709551615 read as a signed integer would become -1.
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) wrongType(j, what, want);
    out = static_cast<T>(v);
  } else if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) wrongType(j, what, want);
    } else {
      // The sign is tested first, so the cast only ever sees a value that is not negative.
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) wrongType(j, what, want);
    }
    out = static_cast<T>(v);
  } else {
    wrongType(j, what, want);
  }
}

void decode(const Json& j, std::map<std::string, std::string>& out, std::string_view what) {
  requireObject(j, what);
  out.clear();
  // The values do not go through read, so a null among them raises, whereas a null field of an
  // object is passed over.
  for (const auto& [k, v] : j.items()) decode(v, out[k], what);
}

// Declared ahead of the templates below, which find these overloads only by ordinary lookup:
// argument-dependent lookup does not reach into an unnamed namespace.
void decode(const Json& j, Realm& r, std::string_view what);
void decode(const Json& j, RoleInfo& r, std::string_view what);
void decode(const Json& j, Rule& r, std::string_view what);
void decode(const Json& j, Option& o, std::string_view what);
void decode(const Json& j, Action& a, std::string_view what);
void decode(const Json& j, Field& f, std::string_view what);
void decode(const Json& j, Spec& s, std::string_view what);

template <typename T>
void decode(const Json& j, std::vector<T>& out, std::string_view what) {
  if (!j.is_array()) wrongType(j, what, "array");
  // Clearing before the resize makes every element start from its zero value. Without it, old
  // elements would keep the fields that the new JSON does not mention.
  out.clear();
  out.resize(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    // A null element keeps its place as a zero value: [null,{"id":2}] gives two elements, the
    // second with id 2.
    if (!j[i].is_null()) decode(j[i], out[i], what);
  }
}

// Reached only for a value that is present and not null, so [] gives an optional holding an empty
// list while null leaves it without one. The local keeps out unchanged if decoding raises.
template <typename T>
void decode(const Json& j, std::optional<T>& out, std::string_view what) {
  T v{};
  decode(j, v, what);
  out = std::move(v);
}

// The key's value into out; absent and null leave out as it is.
template <typename T>
void read(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // An error names the innermost key: a wrong type in the realm's tag is reported as field "tag",
  // not as field "realm".
  decode(*it, out, std::string("field \"") + key + "\"");
}

// Like the decoders after it, this looks up known keys only, so members the UMS adds later are
// ignored and do not raise.
void decode(const Json& j, Realm& r, std::string_view what) {
  requireObject(j, what);
  read(j, "tag", r.Tag);
  read(j, "name", r.Name);
  read(j, "id", r.ID);
}

void decode(const Json& j, RoleInfo& r, std::string_view what) {
  requireObject(j, what);
  read(j, "name", r.Name);
  read(j, "realm", r.Realm);
  read(j, "id", r.ID);
}

void decode(const Json& j, Rule& r, std::string_view what) {
  requireObject(j, what);
  read(j, "regex", r.Regex);
  read(j, "mesg", r.Mesg);
}

void decode(const Json& j, Option& o, std::string_view what) {
  requireObject(j, what);
  read(j, "id", o.ID);
  read(j, "name", o.Name);
}

void decode(const Json& j, Action& a, std::string_view what) {
  requireObject(j, what);
  read(j, "url", a.Url);
  read(j, "fields", a.Fields);
  read(j, "caption", a.Caption);
  read(j, "icon", a.Icon);
  read(j, "cooldown", a.CoolDown);
  read(j, "mime", a.Mime);
}

void decode(const Json& j, Field& f, std::string_view what) {
  requireObject(j, what);
  read(j, "id", f.ID);
  read(j, "icon", f.Icon);
  read(j, "type", f.Type);
  read(j, "label", f.Label);
  read(j, "hint", f.Hint);
  read(j, "value", f.Value);
  read(j, "action", f.Act);
  read(j, "regex", f.Regex);
  read(j, "optional", f.Opt);
  read(j, "options", f.Options);
  read(j, "rules", f.Rules);
}

void decode(const Json& j, Spec& s, std::string_view what) {
  requireObject(j, what);
  read(j, "id", s.ID);
  read(j, "type", s.Type);
  read(j, "args", s.Args);
}

// ---- encoding in declared order

Json encode(const Realm& r) {
  return Json{{"tag", r.Tag}, {"name", r.Name}, {"id", r.ID}};
}
Json encode(const RoleInfo& r) {
  return Json{{"name", r.Name}, {"realm", r.Realm}, {"id", r.ID}};
}
Json encode(const Rule& r) {
  return Json{{"regex", r.Regex}, {"mesg", r.Mesg}};
}
Json encode(const Option& o) {
  return Json{{"id", o.ID}, {"name", o.Name}};
}

// The url and the caption are written even when empty. The other members are left out at their
// zero value, which read turns back into the same zero value.
Json encode(const Action& a) {
  Json j = Json::object();
  j["url"] = a.Url;
  if (!a.Fields.empty()) j["fields"] = a.Fields;
  j["caption"] = a.Caption;
  if (!a.Icon.empty()) j["icon"] = a.Icon;
  if (a.CoolDown != 0) j["cooldown"] = a.CoolDown;
  if (!a.Mime.empty()) j["mime"] = a.Mime;
  return j;
}

// encodeList calls encode for its elements, so these two must be declared before it, for the same
// lookup reason as the decoders.
Json encode(const Field& f);
Json encode(const Spec& s);

template <typename T>
Json encodeList(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(encode(i));
  return out;
}

// No list becomes null and an empty list becomes [], so a token without roles stays distinct from
// one with an empty set of roles.
template <typename T>
Json encodeList(const std::optional<std::vector<T>>& items) {
  return items ? encodeList(*items) : Json(nullptr);
}

Json encode(const Field& f) {
  Json j = Json::object();
  j["id"] = f.ID;
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("icon", f.Icon);
  text("type", f.Type);
  text("label", f.Label);
  text("hint", f.Hint);
  text("value", f.Value);
  if (f.Act) j["action"] = encode(*f.Act);
  text("regex", f.Regex);
  // Written only when true, since an absent "optional" reads back as false.
  if (f.Opt) j["optional"] = true;
  if (!f.Options.empty()) j["options"] = encodeList(f.Options);
  if (!f.Rules.empty()) j["rules"] = encodeList(f.Rules);
  return j;
}

Json encode(const Spec& s) {
  return Json{{"id", s.ID}, {"type", s.Type}, {"args", encodeList(s.Args)}};
}

// ---- settings

}  // namespace

// The client's address; set when the client is made (tests point it elsewhere between requests) and read by
// every call.
struct UMS::State {
  std::string Base() const {
    std::shared_lock lock(mu);
    return base;
  }
  void Set(std::string b) {
    std::unique_lock lock(mu);
    base = std::move(b);
  }

 private:
  mutable std::shared_mutex mu;
  std::string base;
};

namespace {

using State = UMS::State;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Text from curl_url_get belongs to libcurl's allocator and has to be given back with curl_free.
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

std::string urlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  // A part that the URL does not have, such as a port, is reported as an error by libcurl and
  // becomes the empty string here.
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK) return {};
  // The returned string is copied from out before the holder frees it.
  std::unique_ptr<char, CurlTextDeleter> holder(out);
  return out;
}

zep::Reply failure(const std::string& text) {
  zep::Reply r(500);
  r.WithHelp(text);
  r.WithDebugTrace();
  return r;
}

std::optional<zep::Reply> callUMS(const State& s, std::string_view method, std::string_view endpoint,
                                  const std::map<std::string, std::vector<std::string>>& values,
                                  const std::function<void(const zep::Json&)>& decode = {}) {
  vela::HttpRequest req;
  if (auto err = act::Catch(
          [&] { req = vela::MakeRequest(method, s.Base() + "/api/um/" + std::string(endpoint), values); })) {
    return failure(err->message());
  }
  req.peer = vela::Peer::UserMgr;
  return vela::ExecHapRequest(req, decode);
}

// Scheme, host and port of a UMS address; raises when the text is not an http or https URL with a host.
std::string baseOf(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  act::Assert(u != nullptr, "curl_url failed");
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    throw act::Error("ums: parse \"" + vela::MaskURL(url) + "\": " + curl_url_strerror(rc));
  }
  std::string scheme = urlPart(u.get(), CURLUPART_SCHEME);
  std::string host = urlPart(u.get(), CURLUPART_HOST);
  act::Assert((scheme == "http" || scheme == "https") && !host.empty(),
              "ums: \"" + vela::MaskURL(url) + "\" is not an http or https address");
  // Path, query, fragment and user information are dropped: every call goes to /api/um/<endpoint>.
  std::string base = scheme + "://" + host;
  if (std::string port = urlPart(u.get(), CURLUPART_PORT); !port.empty()) base += ":" + port;
  return base;
}

// Role and realm names are message keys; the console shows their texts in the caller's language.
void localise(Token& t, const vela::Localiser& l10n) {
  // Only the Name members change. The realm's Tag and each role's Realm stay as the UMS sent them,
  // so comparisons with kRealm still hold afterwards.
  auto replace = [&l10n](std::string& name) {
    if (!name.empty()) name = l10n(name);
  };
  if (t.Realm) replace(t.Realm->Name);
  if (t.Roles) {
    for (auto& role : *t.Roles) replace(role.Name);
  }
}

// Every parameter of the client's request goes on to the UMS, with the realm replaced by ours.
std::map<std::string, std::vector<std::string>> withRealm(const zep::Args& args) {
  std::map<std::string, std::vector<std::string>> values(args.Extra().begin(), args.Extra().end());
  // The assignment replaces the whole list, so a client that sends several realms still ends up
  // with the one value kRealm.
  values["realm"] = {kRealm};
  return values;
}

zep::Result loginSpec(const State& s, zep::Args&, zep::ResponseWriter&, zep::Request&) {
  Schema schema;
  if (auto err = callUMS(s, "GET", "login/spec", {{"realm", {kRealm}}},
                         [&schema](const Json& data) { from_json(data, schema); })) {
    throw *err;
  }
  Json data;
  to_json(data, schema);
  return zep::Reply::New(200).WithData(std::move(data));
}

zep::Result login(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  Token token;
  if (auto err =
          callUMS(s, "POST", "login", withRealm(args), [&token](const Json& data) { from_json(data, token); })) {
    throw *err;
  }
  Json data;
  to_json(data, token);
  return zep::Reply::New(200).WithData(std::move(data));
}

zep::Result logout(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request&) {
  if (auto err = callUMS(s, "GET", "logout", withRealm(args))) throw *err;
  return zep::Reply::New(200);
}

}  // namespace

void from_json(const Json& j, Token& t) {
  if (j.is_null()) return;
  requireObject(j, "Token");
  // Filled apart from t, so a wrong type in a late field leaves t whole, and no field of an
  // earlier token survives a successful read. A null, by contrast, leaves t alone.
  Token v;
  read(j, "props", v.Props);
  read(j, "realm", v.Realm);
  read(j, "login", v.Login);
  read(j, "name", v.Name);
  read(j, "avatar", v.Avatar);
  read(j, "token", v.Token);
  read(j, "until", v.Until);
  read(j, "extern", v.Extern);
  read(j, "roles", v.Roles);
  read(j, "expire", v.Expire);
  read(j, "id", v.ID);
  t = std::move(v);
}

void to_json(Json& j, const Token& t) {
  j = Json::object();
  // Props is the one member left out when empty. A missing realm or missing roles are written as
  // null.
  if (!t.Props.empty()) j["props"] = t.Props;
  j["realm"] = t.Realm ? encode(*t.Realm) : Json(nullptr);
  j["login"] = t.Login;
  j["name"] = t.Name;
  j["avatar"] = t.Avatar;
  j["token"] = t.Token;
  j["until"] = t.Until;
  j["extern"] = t.Extern;
  j["roles"] = encodeList(t.Roles);
  j["expire"] = t.Expire;
  j["id"] = t.ID;
}

void from_json(const Json& j, Schema& s) {
  if (j.is_null()) return;
  requireObject(j, "Schema");
  Schema v;
  read(j, "id", v.ID);
  read(j, "mfa", v.Mfa);
  read(j, "fss", v.Fss);
  read(j, "auths", v.Auths);
  s = std::move(v);
}

void to_json(Json& j, const Schema& s) {
  j = Json{{"id", s.ID}, {"mfa", s.Mfa}, {"fss", s.Fss}, {"auths", encodeList(s.Auths)}};
}

UMS::UMS(std::string_view url) : state_(std::make_shared<State>()) { state_->Set(baseOf(url)); }

void UMS::Point(std::string_view url) { state_->Set(baseOf(url)); }

std::string UMS::Base() const { return state_->Base(); }

std::optional<zep::Reply> UMS::CallUMS(std::string_view method, std::string_view endpoint,
                                       const std::map<std::string, std::vector<std::string>>& values,
                                       const std::function<void(const zep::Json&)>& decode) const {
  return callUMS(*state_, method, endpoint, values, decode);
}

namespace {
// The verification request for a token; the failure when the UMS address does not make one.
std::optional<zep::Reply> verifyRequest(const State& s, std::string_view token, vela::HttpRequest& req) {
  // Every protected request comes here: the address is parsed once per thread and UMS base.
  thread_local std::string base;
  thread_local vela::HttpRequest blank;
  const std::string now = s.Base();
  if (base != now || blank.url.empty()) {
    if (auto err = act::Catch([&] { blank = vela::MakeRequest("GET", now + "/api/um/token/verify"); })) {
      return failure(err->message());
    }
    blank.peer = vela::Peer::UserMgr;
    base = now;
  }
  req = blank;
  req.url += '?';
  req.url += vela::EncodeForm({{"t", {std::string(token)}}});
  return std::nullopt;
}

// The UMS's answer for a token, had before the handler.
struct CheckedToken : zep::Prepared {
  // Kept beside the answer so that verifyToken can tell whether the answer belongs to the token it
  // was asked about.
  std::string token;
  std::shared_ptr<const vela::ReceivedAnswer> answer;
};

const CheckedToken* checkedToken(const zep::Request& r) {
  // Null both when nothing was prepared and when what was prepared is of another type.
  return dynamic_cast<const CheckedToken*>(r.prepared.get());
}

// The query's one "t", read as the handler's parameters are; nothing when it has none, several, or an empty
// one (which no UMS verifies: the handler reports it).
std::optional<std::string> queryToken(std::string_view query) {
  std::optional<std::string> found;
  for (auto& [name, value] : zep::ParseQuery(query)) {
    if (zep::NormaliseName(name) != "t") continue;
    // For "t=a&t=b" the result is nothing rather than a guess at one of the two, and no early
    // check is made.
    if (found) return std::nullopt;
    found = std::move(value);
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

// The verification of a token, with the answer had before the handler when there is one for this token.
std::optional<zep::Reply> verifyToken(const State& s, std::string_view token, Token& out,
                                      const CheckedToken* checked) {
  vela::HttpRequest req;
  if (auto err = verifyRequest(s, token, req)) return err;
  if (checked && checked->token == token) req.received = checked->answer;
  // The answer is read straight into the token when it is a plain success.
  Token verified;
  auto err = vela::ExecHapRequest(
      req, [&verified](std::string_view body) { return ReadVerifiedToken(body, verified); },
      [&verified](const Json& data) { from_json(data, verified); });
  if (!err) out = std::move(verified);
  return err;
}

void startTokenCheck(const State& s, const zep::Request& r, boost::asio::io_context& ioc,
                     zep::Prestage::Resume resume) {
  auto checked = std::make_shared<CheckedToken>();
  checked->token = queryToken(r.query).value_or("");
  vela::HttpRequest req;
  if (verifyRequest(s, checked->token, req)) return resume(nullptr);
  vela::AsyncPlainGet(ioc, req, [checked, resume = std::move(resume)](auto answer) {
    if (!answer) return resume(nullptr);
    checked->answer = std::move(answer);
    resume(checked);
  });
}

zep::Result validateToken(const State& s, zep::Args& args, zep::ResponseWriter&, zep::Request& r) {
  vela::Localiser l10n = vela::L10N(r);
  Token token;
  if (auto err = verifyToken(s, args.Get<std::string>("t"), token, checkedToken(r))) {
    lum::Dbg("token refused", "code", err->Code, "mesg", err->Mesg());
    return zep::Reply::New(401).WithHelp(err->Error());
  }
  act::Assert(token.Realm.has_value(), "um: the verified token carries no realm");
  if (token.Realm->Tag != kRealm) return zep::Reply::New(403).WithHelp(l10n("um:invalid_realm"));
  localise(token, l10n);
  args.SetContext(kTokenKey, std::move(token));
  return zep::Next{};
}
}  // namespace

std::optional<zep::Reply> UMS::VerifyToken(std::string_view token, Token& out) const {
  return verifyToken(*state_, token, out, nullptr);
}

bool WantsTokenCheck(const zep::Request& r) {
  // Requests that do not match are not refused here: they merely get no early check, and
  // ValidateToken asks the UMS itself.
  return r.method == "GET" && r.path.starts_with("/api/ui/") && queryToken(r.query).has_value();
}

zep::Prestage UMS::TokenPrestage() const {
  return {WantsTokenCheck,
          [s = std::shared_ptr<const State>(state_)](const zep::Request& r, boost::asio::io_context& ioc,
                                                     zep::Prestage::Resume resume) {
            startTokenCheck(*s, r, ioc, std::move(resume));
          }};
}

bool RunsInlineOnceChecked(const zep::Request& r) {
  // All of these must hold so that ValidateToken finds a response ready and need not wait for the
  // UMS.
  const CheckedToken* c = checkedToken(r);
  return c && c->answer && c->answer->resp && r.path == kRightsPath;
}

zep::Action UMS::ValidateToken() const { return zep::Bind(std::shared_ptr<const State>(state_), validateToken); }

const Token* CallerToken(const zep::Args& args) {
  return args.GetContext<Token>(kTokenKey);
}

std::optional<User> UserFunc(const zep::Args& args) {
  // Null until ValidateToken has stored a token in these arguments, in which case there is no user
  // to name.
  const Token* t = CallerToken(args);
  if (!t) return std::nullopt;
  return User{t->ID, t->Name};
}

std::optional<zep::Reply> UMS::AuthorizeUpload(std::string& token, const zep::Request&) const {
  Token verified;
  if (!VerifyToken(token, verified) && verified.Realm && verified.Realm->Tag == kRealm) return std::nullopt;
  return zep::Reply::New(401).WithHelp("无有效访问令牌");
}

void UMS::RegisterLoginAPIs(zep::Mux& mux) const {
  const std::shared_ptr<const State> s = state_;
  auto spec = zep::API::New("/api/um/login/spec");
  spec->Handle(zep::Handler("GET").WithHelp("获取登录选项").WithActions({zep::Bind(s, loginSpec)}));
  zep::Register(spec, &mux);

  auto in = zep::API::New("/api/um/login");
  in->Handle(zep::Handler("POST").WithHelp("ums登录").WithActions({zep::Bind(s, login)}));
  zep::Register(in, &mux);

  auto out = zep::API::New("/api/um/logout");
  out->Handle(zep::Handler("GET").WithHelp("注销").WithActions({zep::Bind(s, logout)}));
  zep::Register(out, &mux);
}

}  // namespace usermgr
