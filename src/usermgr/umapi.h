// The client of the user-management service (UMS), which owns logins, sessions and roles for every service of
// the family; each service is a realm there. The token check that protected endpoints put first in their
// chains, the identity readers handed to other modules, and the records the UMS answers with.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zep/api.h"
#include "zep/server.h"

namespace usermgr {

// This service's realm tag at the UMS; tokens of other realms are refused.
inline constexpr const char* kRealm = "tolva";
// The context key under which the token check leaves the verified token for later actions.
inline constexpr const char* kTokenKey = "_token";
// The endpoint that answers with the caller's rights, from its token alone.
inline constexpr const char* kRightsPath = "/api/ui/rights";

struct Realm {
  std::string Tag;
  std::string Name;
  std::int64_t ID = 0;
};

// One role the user holds; ID is the role index that maps to a bit of Role.
struct RoleInfo {
  std::string Name;
  std::string Realm;
  std::uint8_t ID = 0;
};

// The verified caller as the UMS describes it.
struct Token {
  std::map<std::string, std::string> Props;
  std::optional<usermgr::Realm> Realm;  // a verified token without one is a fault of the UMS
  std::string Login;
  std::string Name;
  std::string Avatar;
  std::string Token;
  std::string Until;
  bool Extern = false;
  std::optional<std::vector<RoleInfo>> Roles;  // absent and empty lists are told apart when encoded again
  std::int64_t Expire = 0;
  std::uint64_t ID = 0;
};

// Login options, passed from the UMS to the console; keys not listed here do not reach the console.
struct Rule {
  std::string Regex;
  std::string Mesg;
};
struct Option {
  std::string ID;
  std::string Name;
};
struct Action {
  std::string Url;
  std::vector<std::string> Fields;
  std::string Caption;
  std::string Icon;
  std::int64_t CoolDown = 0;
  std::string Mime;
};
struct Field {
  std::string ID;
  std::string Icon;
  std::string Type;
  std::string Label;
  std::string Hint;
  std::string Value;
  std::optional<usermgr::Action> Act;
  std::string Regex;
  bool Opt = false;
  std::vector<usermgr::Option> Options;
  std::vector<usermgr::Rule> Rules;
};
struct Spec {
  std::int64_t ID = 0;
  std::string Type;
  std::optional<std::vector<Field>> Args;
};
struct Schema {
  std::int64_t ID = 0;
  std::int64_t Mfa = 0;
  std::int64_t Fss = 0;
  std::optional<std::vector<Spec>> Auths;
};

// Decoding follows the UMS's JSON: absent and null keys leave the zero value, unknown keys are ignored, a
// value of the wrong type (or out of range) raises. Encoding writes the keys in declared order.
void from_json(const zep::Json& j, Token& t);
void to_json(zep::Json& j, const Token& t);
void from_json(const zep::Json& j, Schema& s);
void to_json(zep::Json& j, const Schema& s);

// The client of one UMS. Only the address's scheme and host are used. The checks and endpoints it hands out
// hold its state, so they stay valid however long they live; pointing the client elsewhere (tests do, between
// requests) moves them all.
class UMS {
 public:
  // Raises act::Error when the text is not an http or https URL with a host.
  explicit UMS(std::string_view url);
  // The same rule; on a refusal the last good address stays.
  void Point(std::string_view url);
  // "scheme://host[:port]".
  std::string Base() const;

  // Calls GET "/api/um/<endpoint>" or POST on the UMS and decodes the envelope's data into the decoder (none:
  // only success matters). Never raises: a refusal comes back as the UMS's own reply, a bad HTTP status or a
  // transport failure as a code 500 reply with the status text or the error text.
  std::optional<zep::Reply> CallUMS(std::string_view method, std::string_view endpoint,
                                    const std::map<std::string, std::vector<std::string>>& values,
                                    const std::function<void(const zep::Json&)>& decode = {}) const;

  // Verifies a token with the UMS (GET token/verify, t = token); the failure as a reply.
  std::optional<zep::Reply> VerifyToken(std::string_view token, Token& out) const;

  // The token check: verifies the argument `t`, insists on this service's realm (403 "um:invalid_realm"),
  // localises the realm's and the roles' names and leaves the token in the context under "_token". A failed
  // verification stops the chain with code 401 and the failure as "HTTP/<code> <message>".
  zep::Action ValidateToken() const;

  // The token check begun on the I/O thread before the handler (the server's pre-stage, with
  // WantsTokenCheck), so that no thread waits for the UMS. The UMS's answer is left in the request, and the
  // token check reads it as if it had asked itself; when the answer could not be had that way, it asks itself.
  zep::Prestage TokenPrestage() const;

  // The upload handler's authorisation hook: the upload's token must verify and belong to this realm;
  // otherwise the refusal is code 401 "无有效访问令牌".
  std::optional<zep::Reply> AuthorizeUpload(std::string& token, const zep::Request& r) const;

  // "/api/um/login/spec", "/api/um/login" and "/api/um/logout": public pass-throughs to the UMS with the
  // realm forced to this service's, so that the console talks to one origin only.
  void RegisterLoginAPIs(zep::Mux& mux) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Which requests the pre-stage checks: a staff request ("/api/ui/...", GET) with one "t" in its query.
bool WantsTokenCheck(const zep::Request& r);
// A request whose handler needs nothing but its token, with the UMS's answer in hand: it can run on the I/O
// thread.
bool RunsInlineOnceChecked(const zep::Request& r);

// The token the check left for this request; null when the endpoint has no token check.
const Token* CallerToken(const zep::Args& args);

// The caller's user, as the firmware module records operators.
struct User {
  std::uint64_t ID = 0;
  std::string Name;
};
std::optional<User> UserFunc(const zep::Args& args);

}  // namespace usermgr
