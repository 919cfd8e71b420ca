// User-management stand-in: realms, users with roles, fixed tokens from the data file and session tokens
// issued by login. Endpoints under /api/um/ answer with the reply envelope.
#include <ctime>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "act/act.h"
#include "peer.h"

namespace devpeers {

using json = nlohmann::json;

namespace {

// In seconds, 28800 in all. Session tokens count it from login, while fixed tokens get it afresh
// at each lookup.
constexpr std::int64_t kTokenLife = 8 * 3600;

struct Realm {
  std::int64_t id = 0;
  std::string tag;
  std::string name;
};

// The realm is held by tag, and parse makes sure that it exists. A user with an empty password
// cannot log in and is reachable only through fixed tokens.
struct User {
  std::uint64_t id = 0;
  std::string login;
  std::string password;
  std::string name;
  std::string avatar;
  std::string realm;
  bool external = false;
  std::vector<int> roles;
  std::map<std::string, std::string> props;
};

// Everything read from the data file, replaced as a whole. The token map stores positions in
// users, so that vector must not be reordered or shortened on its own.
struct Data {
  std::map<std::string, Realm> realms;  // by tag
  std::map<int, std::string> roleNames;
  std::vector<User> users;
  std::unordered_map<std::string, std::size_t> tokens;  // fixed token -> user index
  std::set<std::string> expired;
  json loginSpec = json::object();
};

std::string localTime(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // The reentrant variant is needed because verify requests run side by side under a shared lock,
  // and localtime would share one buffer between them.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Data parse(const json& s) {
  Data d;
  // Builds a separate value and throws on a missing required key or a wrong type, so a caller can
  // keep its old data when the section is bad.
  if (s.is_null()) return d;
  for (const auto& r : s.value("realms", json::array())) {
    Realm realm{r.at("id").get<std::int64_t>(), r.at("tag").get<std::string>(), r.value("name", "")};
    d.realms[realm.tag] = realm;
  }
  // Held in a named variable because items() only refers to the object; calling it on the
  // temporary directly would leave the loop reading freed memory. The keys are strings in JSON,
  // hence the conversion: "7" becomes role 7.
  const json roles = s.value("roles", json::object());
  for (const auto& [k, v] : roles.items()) d.roleNames[std::stoi(k)] = v.get<std::string>();
  for (const auto& u : s.value("users", json::array())) {
    User user;
    user.id = u.at("id").get<std::uint64_t>();
    user.login = u.at("login").get<std::string>();
    user.password = u.value("password", "");
    user.name = u.value("name", user.login);
    user.avatar = u.value("avatar", "");
    user.realm = u.at("realm").get<std::string>();
    user.external = u.value("extern", false);
    user.roles = u.value("roles", std::vector<int>{});
    user.props = u.value("props", std::map<std::string, std::string>{});
    // Checked here so that the realm lookup in tokenJson cannot fail later, during a request.
    act::Assert(d.realms.count(user.realm) == 1,
                "ums: user '" + user.login + "' names unknown realm '" + user.realm + "'");
    // The user is not appended yet, so the current size is the index it is about to get: 0 for the
    // first. A token listed under two users ends up with the later one.
    for (const auto& t : u.value("tokens", std::vector<std::string>{})) d.tokens[t] = d.users.size();
    d.users.push_back(std::move(user));
  }
  for (const auto& t : s.value("expired", std::vector<std::string>{})) d.expired.insert(t);
  d.loginSpec = s.value("login_spec", json::object());
  return d;
}

// Handlers take dataMu_ first and hold it until the answer is written, since the helpers return
// positions and pointers into data_. Bump takes the base class lock inside it, and that order must
// not be reversed.
class Ums : public Peer {
 public:
  Ums() : Peer("ums") {
    Route("GET", "/api/um/token/verify", [this](Call& c) { verify(c); });
    Route("GET", "/api/um/login/spec", [this](Call& c) { loginSpec(c); });
    Route("POST", "/api/um/login", [this](Call& c) { login(c); });
    Route("GET", "/api/um/logout", [this](Call& c) { logout(c); });
  }

  void Load(const json& section) override {
    // Parsing comes before the lock and the swap, so a malformed section leaves data and sessions
    // untouched and does not block requests meanwhile.
    Data d = parse(section);
    std::unique_lock lock(dataMu_);
    data_ = std::move(d);
    // Sessions refer to users by index, and the old indexes could point at other users, or past
    // the end, in the new data.
    sessions_.clear();
  }

 private:
  void Reset() override {
    std::unique_lock lock(dataMu_);
    // Only the sessions go; the loaded users and their fixed tokens stay.
    sessions_.clear();
  }

  // The token record as the family's services decode it.
  json tokenJson(const User& u, const std::string& token, std::int64_t expire) const {
    const Realm& realm = data_.realms.at(u.realm);
    json roles = json::array();
    for (int id : u.roles) {
      auto name = data_.roleNames.find(id);
      // A role id without an entry in the role table still gets a name, such as "role_7" for 7, so
      // an incomplete data file does not fail the request.
      roles.push_back({{"id", id},
                       {"name", name != data_.roleNames.end() ? name->second : "role_" + std::to_string(id)},
                       {"realm", realm.tag}});
    }
    json t = {{"id", u.id},
              {"login", u.login},
              {"name", u.name},
              {"avatar", u.avatar},
              {"token", token},
              {"until", localTime(expire)},
              {"expire", expire},
              {"extern", u.external},
              {"realm", {{"tag", realm.tag}, {"name", realm.name}, {"id", realm.id}}},
              {"roles", std::move(roles)}};
    // The key is absent, not empty, for a user without properties.
    if (!u.props.empty()) t["props"] = u.props;
    return t;
  }

  // User index and expiry of a live token; false when unknown.
  bool lookup(const std::string& token, std::size_t& user, std::int64_t& expire) const {
    std::int64_t now = std::time(nullptr);
    // A session counts as dead from the very second it expires. It is not erased here, because
    // verify holds the lock only for reading.
    if (auto s = sessions_.find(token); s != sessions_.end() && s->second.second > now) {
      user = s->second.first;
      expire = s->second.second;
      return true;
    }
    if (auto f = data_.tokens.find(token); f != data_.tokens.end()) {
      user = f->second;
      // The expiry moves along with the clock, so a fixed token is reported with eight full hours
      // left each time.
      expire = now + kTokenLife;
      return true;
    }
    return false;
  }

  void verify(Call& c) {
    std::string t = c.Get("t");
    if (t.empty()) return Fail(c, 401, "missing access token");
    std::shared_lock lock(dataMu_);
    // Tested before the lookup, so a token that is also listed under a user is still reported as
    // expired, and one listed only here gets this message instead of "invalid token".
    if (data_.expired.count(t) != 0) return Fail(c, 401, "token expired");
    std::size_t user = 0;
    std::int64_t expire = 0;
    if (!lookup(t, user, expire)) return Fail(c, 401, "invalid token");
    Ok(c, tokenJson(data_.users[user], t, expire));
  }

  // The realm of a login-side request: exactly one value naming a known realm.
  const Realm* realmOf(Call& c) const {
    // On failure the answer has already been sent, so callers just return on a null pointer. The
    // count covers query and form together, so a realm given in both is refused.
    if (c.Count("realm") != 1) {
      Fail(c, 400, c.Count("realm") == 0 ? "missing realm" : "realm given more than once");
      return nullptr;
    }
    auto it = data_.realms.find(c.Get("realm"));
    if (it == data_.realms.end()) {
      Fail(c, 404, "unknown realm '" + c.Get("realm") + "'");
      return nullptr;
    }
    // Points into data_ and is valid only while the caller keeps dataMu_ locked.
    return &it->second;
  }

  void loginSpec(Call& c) {
    std::shared_lock lock(dataMu_);
    const Realm* realm = realmOf(c);
    if (realm == nullptr) return;
    // Works on a copy, because the shared lock allows no change to data_. The id of the requested
    // realm replaces any id in the file's spec.
    json spec = data_.loginSpec;
    spec["id"] = realm->id;
    Ok(c, spec);
  }

  void login(Call& c) {
    // Exclusive from the start, since a successful login writes to sessions_.
    std::unique_lock lock(dataMu_);
    const Realm* realm = realmOf(c);
    if (realm == nullptr) return;
    std::string name = c.Get("login");
    if (name.empty()) return Fail(c, 400, "登录账号不能为空");
    // The same login name may exist in several realms, so both must match.
    auto u = std::find_if(data_.users.begin(), data_.users.end(),
                          [&](const User& x) { return x.login == name && x.realm == realm->tag; });
    // An unknown user, a user without a password and a wrong password all get the same answer. The
    // empty check matters because Get returns an empty string when the parameter is absent, which
    // would otherwise equal an empty password.
    if (u == data_.users.end() || u->password.empty() || u->password != c.Get("password")) {
      return Fail(c, 401, "invalid login or password");
    }
    // The 16 random bytes become 32 hex digits, so a session token is 36 characters long.
    std::string token = "ses-" + RandomHex(16);
    std::int64_t expire = std::time(nullptr) + kTokenLife;
    std::size_t index = static_cast<std::size_t>(u - data_.users.begin());
    sessions_[token] = {index, expire};
    Bump("logins");
    Ok(c, tokenJson(*u, token, expire));
  }

  // Ends a session token; fixed tokens of the data file stay valid so that tests cannot spoil each other.
  void logout(Call& c) {
    std::unique_lock lock(dataMu_);
    const Realm* realm = realmOf(c);
    if (realm == nullptr) return;
    std::string t = c.Get("t");
    if (t.empty()) return Fail(c, 400, "missing access token");
    if (auto s = sessions_.find(t); s != sessions_.end()) {
      // A mismatch leaves the session alive, so logging out through the wrong realm ends nothing.
      if (data_.users[s->second.first].realm != realm->tag) return Fail(c, 403, "token of another realm");
      sessions_.erase(s);
      Bump("logouts");
    }
    // Tokens without a session also arrive here, so repeating a logout succeeds, but the "logouts"
    // counter moves only when a session really ended.
    Ok(c, nullptr);
  }

  // Guards data_ and sessions_ together, because the sessions hold indexes into the users of
  // data_.
  mutable std::shared_mutex dataMu_;
  Data data_;
  std::unordered_map<std::string, std::pair<std::size_t, std::int64_t>> sessions_;  // token -> user, expiry
};

}  // namespace

std::unique_ptr<Peer> MakeUms() {
  return std::make_unique<Ums>();
}

}  // namespace devpeers
