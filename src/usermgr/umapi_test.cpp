// The UMS client, the token check and the login proxy, spoken to over HTTP in front of a stand-in UMS.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "act/act.h"
#include "lum/lum.h"
#include "usermgr/testing/service.h"
#include "vela/i18n.h"
#include "zep/testing/recording_writer.h"

namespace usermgr {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::Seen;
using testing::TokenData;

class UmApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc_ = new testing::Service(); }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    // A test may have left the client pointing at a closed port, so the address is restored before
    // anything else. Reset then clears the answers installed by earlier tests, and Tokens installs
    // the default table, so it has to come after Reset.
    svc_->PointAtUMS();
    ums().Reset();
    ums().Tokens({{"tk-admin", TokenData(7, "tolva", {1, 2})},
                  {"tk-alien", TokenData(8, "ledger", {1})},
                  {"tk-case", TokenData(9, "Tolva", {1})},
                  {"tk-norealm", [] {
                     // Here the realm key is missing altogether, while TokenCheckOutcomes sends it
                     // as null. Both decode to an empty optional, so a caller must test Realm
                     // before reading its tag.
                     json d = TokenData(10, "tolva", {1});
                     d.erase("realm");
                     return d;
                   }()}});
  }

  static testing::FakeUMS& ums() { return svc_->ums(); }
  static json call(const std::string& method, const std::string& path, const std::string& form = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return svc_->Call(method, path, form, std::move(headers));
  }
  // What the localiser of a request without language preferences makes of a key.
  static std::string localised(const std::string& key) { return vela::L10N(zep::Request{})(key); }

  static testing::Service* svc_;
};
// Stays null until SetUpTestSuite runs, so ums() and call() may be used only from within a test or
// SetUp, not from static initialisers.
testing::Service* UmApi::svc_ = nullptr;

TEST_F(UmApi, VerifyCallsExactlyTheVerifyPathWhateverTheConfiguredAddressCarries) {
  // The client keeps only scheme and host, so path, query and fragment must all vanish. Were the
  // third suffix's query kept, the request would carry t=other beside or instead of t=tk-admin and
  // the comparison of the whole query would fail.
  const std::string suffixes[] = {"", "/", "/base/path?x=1&t=other#frag", "/api/um/?realm=x"};
  for (const auto& suffix : suffixes) {
    SCOPED_TRACE(suffix);
    svc_->PointAtUMS(suffix);
    // Forget drops the recorded requests but keeps the answers, so the count of one below covers
    // this round alone and the token still verifies.
    ums().Forget();
    Token t;
    ASSERT_FALSE(svc_->umsClient().VerifyToken("tk-admin", t).has_value());
    EXPECT_EQ(t.ID, 7u);
    auto seen = ums().Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/api/um/token/verify");
    EXPECT_EQ(seen[0].query, "t=tk-admin");
  }
}

TEST_F(UmApi, UserInformationOfTheConfiguredAddressIsNotSent) {
  const std::string url = ums().URL();
  svc_->umsClient().Point("http://ann:pw@" + url.substr(url.find("://") + 3) + "/x");
  Token t;
  ASSERT_FALSE(svc_->umsClient().VerifyToken("tk-admin", t).has_value());
  auto seen = ums().Requests();
  ASSERT_EQ(seen.size(), 1u);
  // HTTP clients commonly turn user information in a URL into a Basic Authorization header, so its
  // absence is checked on the request that actually arrived.
  EXPECT_FALSE(seen[0].headers.Has("Authorization"));
  EXPECT_NE(seen[0].headers.Get("User-Agent"), "");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(UmApi, UnusableAddressesAreRefusedAtSetting) {
  for (const char* url : {"not a url", "localhost:8080", "ftp://example.com", "http://", ""}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(svc_->umsClient().Point(url), act::Error);
  }
  // The last good address stays.
  Token t;
  // The address in force is the one SetUp gave. Point must therefore finish checking the new text
  // before it replaces anything, or a refused address would leave the client unusable.
  EXPECT_FALSE(svc_->umsClient().VerifyToken("tk-admin", t).has_value());
}

// Each client has its own address: one pointed at a closed port fails while the service's own still verifies,
// and pointing a copy moves the checks it handed out.
TEST_F(UmApi, EachClientCallsItsOwnAddress) {
  UMS closed("http://127.0.0.1:1");
  Token t;
  EXPECT_TRUE(closed.VerifyToken("tk-admin", t).has_value());
  EXPECT_EQ(closed.Base(), "http://127.0.0.1:1");
  ASSERT_FALSE(svc_->umsClient().VerifyToken("tk-admin", t).has_value());
  EXPECT_EQ(t.ID, 7u);

  UMS copy = closed;
  // The check is taken while the address is still the closed port and run only after Point. It
  // passes only if it reads the address from the shared state at each call; an address captured
  // when the check was made would fail here.
  const zep::Action check = copy.ValidateToken();
  copy.Point(ums().URL());
  EXPECT_FALSE(closed.VerifyToken("tk-admin", t).has_value()) << "a copy shares the address";
  zep::Request r;
  zep::Args args;
  // The action is run directly, without a server to parse parameters, so the argument it reads
  // must be set by hand.
  args.Set("t", {zep::Arg(std::string("tk-admin"))});
  zep::testing::RecordingWriter w;
  zep::Result res = check(args, w, r);
  // Next lets the chain go on to the following action. A refusal would be another alternative of
  // the result, and no token would be left in args.
  EXPECT_TRUE(std::holds_alternative<zep::Next>(res));
  ASSERT_NE(CallerToken(args), nullptr);
  EXPECT_EQ(CallerToken(args)->ID, 7u);
}

TEST_F(UmApi, TokenCheckOutcomes) {
  ums().On("token/verify", [](const Seen& s) {
    const std::string t = s.form.at("t").front();
    if (t == "tk-expired") return Answer::Envelope(401, nullptr, "token expired");
    if (t == "tk-502") return Answer{502, "bad gateway"};
    if (t == "tk-garbage") return Answer{200, "<html>"};
    if (t == "tk-alien") return Answer::Envelope(200, TokenData(8, "ledger", {1}));
    if (t == "tk-case") return Answer::Envelope(200, TokenData(9, "Tolva", {1}));
    if (t == "tk-norealm") {
      json d = TokenData(10, "tolva", {1});
      d["realm"] = nullptr;
      return Answer::Envelope(200, d);
    }
    return Answer::Envelope(200, TokenData(7, "tolva", {1}));
  });
  struct Case {
    const char* query;
    int code;
    std::string mesg;
  };
  // The outer code and the code inside the message differ on purpose. An envelope with 401 keeps
  // its code, giving "HTTP/401 token expired", while a bare HTTP 502 first becomes a code 500
  // reply with the status text and then "HTTP/500 502 Bad Gateway"; both reach the caller as 401.
  // A realm mismatch is found only after verification succeeded, so it has its own 403.
  const Case cases[] = {
      {"t=tk-ok", 200, ""},
      {"t=tk-expired", 401, "HTTP/401 token expired"},
      {"t=tk-502", 401, "HTTP/500 502 Bad Gateway"},
      {"t=tk-alien", 403, localised("um:invalid_realm")},
      {"t=tk-case", 403, localised("um:invalid_realm")},  // the realm tag compares byte-wise
      {"t=tk-norealm", 500, zep::kFailureMesg},
      {"", 400, "missing required argument 't'"},
  };
  // The same on a staff path, whose token the server checks on its I/O thread before the handler: one
  // question to the UMS per request, whatever the outcome.
  for (const char* path : {"/t/whoami", testing::kCheckedWhoami}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + "?" + c.query);
      ums().Forget();
      json r = call("GET", path, c.query);
      EXPECT_EQ(r["code"], c.code);
      // A missing argument is refused before the UMS is asked, hence zero. On the staff path, a
      // count of two would mean that the token check ignored the answer fetched ahead of it.
      EXPECT_EQ(ums().Requests().size(), c.code == 400 ? 0u : 1u);
      if (c.code != 200) {
        EXPECT_EQ(r["mesg"], c.mesg);
        // The order of the conditions matters: operator[] on a non-const json inserts a null for a
        // missing key, so contains must come first.
        EXPECT_FALSE(r.contains("data") && r["data"].is_object() && r["data"].contains("token"));
      }
    }
    // A garbled answer fails the check with the parser's text.
    json r = call("GET", path, "t=tk-garbage");
    EXPECT_EQ(r["code"], 401);
    EXPECT_TRUE(r["mesg"].get<std::string>().starts_with("HTTP/500 ")) << r["mesg"];
  }
}

// A realm nested 200,000 deep is refused when the answer is read; written out it would end the process.
TEST_F(UmApi, ADeeplyNestedAnswerFailsTheCheck) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  ums().On("token/verify", [&](const Seen&) {
    json d = TokenData(7, "tolva", {1});
    std::string body = Answer::Envelope(200, d).body;
    const std::string realm = d["realm"].dump();
    // The nesting is spliced into the text so that the test never has to serialise such a value
    // itself. The search relies on the envelope writing the realm exactly as dump does; if it were
    // not found, replace would throw instead of sending an ordinary answer.
    body.replace(body.find(realm), realm.size(), deep);
    return Answer{200, body};
  });
  for (const char* path : {"/t/whoami", testing::kCheckedWhoami}) {
    SCOPED_TRACE(path);
    json r = call("GET", path, "t=tk-deep");
    EXPECT_EQ(r["code"], 401);
    EXPECT_EQ(r["mesg"], "HTTP/500 " + zep::JsonTooDeepMessage());
  }
}

TEST_F(UmApi, AnUnreachableUMSFailsTheCheckWith401) {
  svc_->umsClient().Point("http://127.0.0.1:1");
  for (const char* path : {"/t/whoami", testing::kCheckedWhoami}) {
    json r = call("GET", path, "t=tk-admin");
    EXPECT_EQ(r["code"], 401);
    EXPECT_TRUE(r["mesg"].get<std::string>().starts_with("HTTP/500 Get ")) << r["mesg"];
  }
}

// The login proxy while the UMS is down: the reply names the failure, and carries the call trace (the
// service's source paths) only in the debug form.
TEST_F(UmApi, FailureRepliesCarryTheCallTraceOnlyInDebugForm) {
  // The debug flag outlives the test, and a failing ASSERT returns from the function early. The
  // destructor resets the flag on that path too.
  struct Restore {
    ~Restore() { zep::SetDebug(false); }
  } restore;
  svc_->umsClient().Point("http://127.0.0.1:1");
  {
    for (bool debug : {false, true}) {
      SCOPED_TRACE(debug ? "debug" : "no debug");
      zep::SetDebug(debug);
      json r = call("POST", "/api/um/login", "login=ann&passwd=x");
      EXPECT_EQ(r["code"], 500);
      EXPECT_FALSE(r["mesg"].get<std::string>().empty());
      if (!debug) {
        EXPECT_FALSE(r.contains("data")) << r.dump();
        EXPECT_EQ(r.dump().find(".cpp"), std::string::npos) << r.dump();
        continue;
      }
      ASSERT_TRUE(r.contains("data") && r["data"].is_array() && !r["data"].empty()) << r.dump();
      EXPECT_NE(r["data"].dump().find(".cpp:"), std::string::npos) << r["data"];
    }
  }
}

TEST(TokenCheckBeforeTheHandler, IsForStaffGetsWithOneTokenInTheQuery) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    bool wanted;
  };
  // The pre-stage must agree with what the handler will read, so doubtful queries are left to the
  // handler: a repeated t, a t without a value, or "%zz", which is no valid percent escape. A name
  // such as "tt" must not match by its prefix, whereas an upper-case T counts.
  const Case cases[] = {
      {"GET", "/api/ui/rights", "t=abc", true},    {"GET", "/api/ui/device", "page=2&t=a%20b", true},
      {"GET", "/api/ui/device", "t=a&t=b", false},  // which one the handler reads is its own affair
      {"GET", "/api/ui/device", "tt=a", false},    {"GET", "/api/ui/device", "t", false},
      {"GET", "/api/ui/device", "", false},        {"GET", "/api/ui/device", "t=%zz", false},
      {"GET", "/api/ui/device", "T=abc", true},  // as the handler's parameters read names
      {"POST", "/api/ui/device", "t=abc", false},  {"GET", "/api/upd/app", "t=abc", false},
  };
  for (const auto& c : cases) {
    zep::Request r;
    r.method = c.method;
    r.path = c.path;
    r.query = c.query;
    EXPECT_EQ(WantsTokenCheck(r), c.wanted) << c.method << " " << c.path << "?" << c.query;
  }
}

TEST_F(UmApi, LaterActionsSeeTheVerifiedTokenWithLocalisedNames) {
  json r = call("GET", "/t/whoami", "t=tk-admin");
  ASSERT_EQ(r["code"], 200) << r;
  const json& tok = r["data"]["token"];
  EXPECT_EQ(tok["id"], 7);
  EXPECT_EQ(tok["realm"]["tag"], "tolva");
  EXPECT_EQ(tok["realm"]["name"], localised("realm_tolva"));
  ASSERT_EQ(tok["roles"].size(), 2u);
  EXPECT_EQ(tok["roles"][0]["name"], localised("role_1"));
  EXPECT_EQ(tok["roles"][1]["name"], localised("role_2"));
  EXPECT_EQ(tok["roles"][1]["id"], 2);
  // The caller's role value: the user id below the flags of roles 1 and 2.
  EXPECT_EQ(r["data"]["roles"].get<std::uint64_t>(), 7u | (1ull << 40) | (1ull << 41));
  EXPECT_EQ(r["data"]["user_id"], 7);
  EXPECT_EQ(r["data"]["user_name"], "Ann");
}

TEST_F(UmApi, RoleCheckAfterTheTokenCheck) {
  ums().Tokens({{"tk-1-2", TokenData(1, "tolva", {1, 2})},
                {"tk-1", TokenData(2, "tolva", {1})},
                {"tk-24", TokenData(3, "tolva", {24})}});
  struct Case {
    const char* token;
    int code;
  };
  // Role 1 alone is refused and roles 1 and 2 together pass, so role 2 makes the difference; role
  // 24 passes by itself.
  for (const Case c : {Case{"tk-1-2", 200}, Case{"tk-1", 403}, Case{"tk-24", 200}}) {
    SCOPED_TRACE(c.token);
    json r = call("GET", "/t/guarded", std::string("t=") + c.token);
    EXPECT_EQ(r["code"], c.code);
    if (c.code == 403) {
      EXPECT_EQ(r["mesg"], localised("um:no_role"));
    }
  }
}

TEST_F(UmApi, LoginReplacesTheClientsRealmAndReturnsTheTokenAsTheUMSSentIt) {
  // The answer's realm is copied from the request, so a realm that slipped through from the client
  // would also show in the reply.
  ums().On("login", [](const Seen& s) {
    json d = TokenData(7, s.form.at("realm").front(), {1});
    d["props"] = {{"dept", "qa"}};
    d["unknown"] = "dropped";
    return Answer::Envelope(200, d);
  });
  json r = call("POST", "/api/um/login", "login=ann&passwd=s3cret&realm=ledger&realm=other");
  ASSERT_EQ(r["code"], 200) << r;

  auto seen = ums().Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/um/login");
  // Comparing the whole list shows that both realms sent by the client were replaced; looking at
  // the first value alone would miss one left behind it.
  EXPECT_EQ(seen[0].form.at("realm"), std::vector<std::string>{"tolva"});
  EXPECT_EQ(seen[0].form.at("login"), std::vector<std::string>{"ann"});
  EXPECT_EQ(seen[0].form.at("passwd"), std::vector<std::string>{"s3cret"});

  // Names as the UMS gave them (no localisation), keys in the record's order, unknown keys dropped.
  const json& tok = r["data"];
  EXPECT_EQ(tok["roles"][0]["name"], "role_1");
  EXPECT_EQ(tok["realm"]["name"], "realm_tolva");
  std::vector<std::string> keys;
  for (auto& [k, v] : tok.items()) keys.push_back(k);
  // The envelope sorts keys on output; the record's own keys all arrive and nothing else.
  EXPECT_EQ(keys, (std::vector<std::string>{"avatar", "expire", "extern", "id", "login", "name", "props",
                                            "realm", "roles", "token", "until"}));
  EXPECT_EQ(tok["props"], (json{{"dept", "qa"}}));
}

TEST_F(UmApi, LoginOptionsAndLogoutCarryOnlyTheServicesRealm) {
  ums().On("login/spec", [](const Seen&) {
    json field{
        {"id", "login"},
        {"label", "账号"},
        {"icon", ""},
        {"optional", false},
        {"secret", "x"},
        {"action", {{"url", "/sms"}, {"caption", "发送"}, {"cooldown", 60}, {"fields", json::array()}}},
        {"rules", {{{"regex", "^.+$"}, {"mesg", "必填"}}}}};
    return Answer::Envelope(200, {{"id", 1},
                                  {"mfa", 0},
                                  {"fss", 2},
                                  {"note", "internal"},
                                  {"auths", {{{"id", 5}, {"type", "passwd"}, {"args", {field}}}}}});
  });
  ums().On("logout", [](const Seen&) { return Answer::Envelope(200, {{"bye", true}}); });

  json spec = call("GET", "/api/um/login/spec", "realm=ledger");
  ASSERT_EQ(spec["code"], 200) << spec;
  // The unlisted keys "secret" and "note" are gone, and so are the field's empty icon, its false
  // optional and the action's empty fields. The schema's own numbers are written even when zero,
  // as mfa shows.
  json expected = {{"auths",
                    {{{"args",
                       {{{"action", {{"caption", "发送"}, {"cooldown", 60}, {"url", "/sms"}}},
                         {"id", "login"},
                         {"label", "账号"},
                         {"rules", {{{"mesg", "必填"}, {"regex", "^.+$"}}}}}}},
                      {"id", 5},
                      {"type", "passwd"}}}},
                   {"fss", 2},
                   {"id", 1},
                   {"mfa", 0}};
  EXPECT_EQ(spec["data"], expected);

  json out = call("GET", "/api/um/logout", "t=tk-admin&realm=ledger");
  EXPECT_EQ(out["code"], 200);
  // Logout needs only success from the UMS, so the {"bye": true} it answered must not be passed
  // on. An explicit null is accepted as well as a missing key.
  EXPECT_FALSE(out.contains("data") && !out["data"].is_null());

  auto seen = ums().Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/um/login/spec");
  EXPECT_EQ(seen[0].query, "realm=tolva");
  EXPECT_EQ(seen[1].path, "/api/um/logout");
  EXPECT_EQ(seen[1].method, "GET");
  // The names are in sorted order, as in the std::map that CallUMS takes, not in the order the
  // client sent them.
  EXPECT_EQ(seen[1].query, "realm=tolva&t=tk-admin");
}

TEST_F(UmApi, ThePeersRefusalReachesTheClient) {
  ums().On("login", [](const Seen& s) {
    // Bob's answer is a bare HTTP failure, ann's an envelope. The envelope's code, message and
    // data pass through untouched, while the HTTP failure becomes code 500 with the status text
    // and its body "down" is not shown.
    if (s.form.at("login").front() == "bob") return Answer{502, "down"};
    return Answer::Envelope(403, {{"left", 2}}, "密码错误");
  });
  json refused = call("POST", "/api/um/login", "login=ann&passwd=x");
  EXPECT_EQ(refused["code"], 403);
  EXPECT_EQ(refused["mesg"], "密码错误");
  EXPECT_EQ(refused["data"], (json{{"left", 2}}));

  json failed = call("POST", "/api/um/login", "login=bob&passwd=x");
  EXPECT_EQ(failed["code"], 500);
  EXPECT_EQ(failed["mesg"], "502 Bad Gateway");

  // Nothing answers login/spec here: HTTP 404 from the stand-in's router.
  json missing = call("GET", "/api/um/login/spec");
  EXPECT_EQ(missing["code"], 500);
  EXPECT_EQ(missing["mesg"], "404 Not Found");
}

TEST_F(UmApi, TheUploadHookAcceptsOnlyVerifiedTokensOfThisRealm) {
  struct Case {
    const char* token;
    bool accepted;
  };
  // A token without a realm is refused here like any other, whereas the token check answers it
  // with code 500. All refusals carry the same text, so the uploader does not learn which
  // condition failed.
  const Case cases[] = {{"tk-admin", true},    {"tk-alien", false},   {"tk-case", false},
                        {"tk-norealm", false}, {"tk-unknown", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // AuthorizeUpload takes the token by non-const reference, so it needs a string of its own.
    std::string token = c.token;
    auto refusal = svc_->umsClient().AuthorizeUpload(token, zep::Request{});
    EXPECT_EQ(!refusal.has_value(), c.accepted);
    if (refusal) {
      EXPECT_EQ(refusal->Error(), "HTTP/401 无有效访问令牌");
    }
  }
}

// Collects what reaches the log channel and the structured logger.
class LogCapture : public lum::Handler {
 public:
  void Emit(lum::LogItem& item) override {
    std::lock_guard lock(mu_);
    item.Format(text_);
  }
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    text_.append(line).append("\n");
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  // Guards text_: log lines can come from the service's threads while the test thread reads, which
  // is also why Text returns a copy.
  std::mutex mu_;
  std::string text_;
};

TEST_F(UmApi, TokensAndPasswordsNeverReachTheLog) {
  lum::InitLogging();  // standard error with debug on: peer calls are logged too
  auto capture = std::make_shared<LogCapture>();
  // Must follow InitLogging, which installs its own handler and would displace this one.
  lum::SetHandler(capture);
  act::SetLogChannel([capture](std::string_view line) { capture->Add(line); });

  ums().On("login", [](const Seen&) { return Answer{502, "down"}; });
  call("GET", "/t/whoami", "t=tk-admin");
  call("POST", "/api/um/login", "login=ann&passwd=pw-0815");
  svc_->umsClient().Point("http://127.0.0.1:1");
  // The token travels in the query, so a transport error that quoted the full URL would bring it
  // into the log; the two calls before cover a successful check and a failed login.
  call("GET", "/t/whoami", "t=tk-unreachable-4711");

  // Both sinks are put back before the text is read, so later tests do not write into this
  // capture.
  act::SetLogChannel(nullptr);
  lum::InitLogging(lum::LogConfig{});  // back to standard error, debug off
  const std::string logged = capture->Text();
  // Without this check, the search for secrets below would also pass on an empty log.
  EXPECT_NE(logged.find("/api/um/token/verify"), std::string::npos) << logged;  // the calls were logged
  for (const char* secret : {"tk-admin", "pw-0815", "tk-unreachable-4711"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
  }
}

TEST_F(UmApi, DecodingRefusesValuesOfTheWrongKind) {
  struct Case {
    const char* name;
    json data;
    bool ok;
  };
  // Range matters as much as type: cast to eight bits, role index 300 would silently become 44
  // (300 - 256), a different role, and a cast -1 would become the largest user id.
  const Case cases[] = {
      {"absent and null keys keep zero values", {{"realm", {{"tag", "tolva"}}}, {"name", nullptr}}, true},
      {"id as text", {{"id", "7"}}, false},
      {"negative id", {{"id", -1}}, false},
      {"role index beyond eight bits", {{"roles", {{{"id", 300}}}}}, false},
      {"fractional expiry", {{"expire", 1.5}}, false},
      {"props of numbers", {{"props", {{"a", 1}}}}, false},
      {"roles as object", {{"roles", {{"id", 1}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Token t;
    if (c.ok) {
      EXPECT_NO_THROW(from_json(zep::Json(c.data), t));
    } else {
      // The exception must be act::Error itself, so one of the JSON library's own exceptions
      // escaping from from_json fails the test.
      EXPECT_THROW(from_json(zep::Json(c.data), t), act::Error);
    }
  }
}

}  // namespace
}  // namespace usermgr
