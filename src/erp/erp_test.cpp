#include "erp/erp.h"

#include "act/act.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "vela/testing/seal.h"
#include "zep/reply.h"
#include "zep/server.h"

namespace erp {
namespace {

using zep::Json;

constexpr std::string_view kSecretBytes = "erp shared api secret";
constexpr std::string_view kTotpKey = "erp totp key";
constexpr char kApiKey[] = "erp-key";
constexpr char kTrace[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// A request as the stand-in received it.
struct Seen {
  std::string method;
  std::string target;
  std::map<std::string, std::string> params;  // query or form body
  std::string traceParent;
  // Tells a missing header from one sent empty, which traceParent alone cannot.
  bool hasTraceParent = false;
};

// Stand-in ERP on loopback. Each login issues a new access token "tok-N", sealed as the contract says.
class StandIn {
 public:
  StandIn() {
    zep::ServerOptions o;
    o.host = "127.0.0.1";
    o.workers = 4;
    server_ =
        std::make_unique<zep::Server>(o, [this](zep::ResponseWriter& w, zep::Request& r) { serve(w, r); });
    server_->Start();
  }
  // Members are destroyed in reverse order, so server_ would go last, after the mutex and records
  // its handler uses; stopping it here comes before that.
  ~StandIn() { server_->Stop(); }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

  // The ERP forgets the current token: the next check answers 401.
  void Expire() {
    std::lock_guard lock(mu_);
    valid_.clear();
  }
  void RefuseLogins() {
    std::lock_guard lock(mu_);
    refuseLogin_ = true;
  }
  void SealWithOtherSecret() {
    std::lock_guard lock(mu_);
    otherSecret_ = true;
  }
  // A code other than 0 overrides the token check until it is set again; 0 brings back the normal
  // 200 or 401.
  void AnswerChecksWith(int code) {
    std::lock_guard lock(mu_);
    verifyCode_ = code;
  }
  int Logins() {
    std::lock_guard lock(mu_);
    return logins_;
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Compares the whole path without the query, so "/api/distributor" does not match
  // "/api/distributor/device". Requests() locks and returns a copy, so this method must not hold
  // mu_ itself.
  std::vector<Seen> RequestsTo(const std::string& path) {
    std::vector<Seen> out;
    for (auto& s : Requests()) {
      if (s.target.substr(0, s.target.find('?')) == path) out.push_back(s);
    }
    return out;
  }

 private:
  // The result code travels in the JSON body and no HTTP status is set here. Null data leaves the
  // "data" member out altogether.
  static void reply(zep::ResponseWriter& w, int code, const Json& data, const std::string& mesg = "") {
    Json body = {{"code", code}, {"mesg", mesg}};
    if (!data.is_null()) body["data"] = data;
    w.Header().Set("Content-Type", "application/json");
    w.Write(body.dump());
  }

  void serve(zep::ResponseWriter& w, zep::Request& r) {
    Seen s{r.method, r.target, {}, r.headers.Get("Traceparent"), r.headers.Has("Traceparent")};
    for (auto& [k, v] : zep::ParseQuery(r.method == "POST" ? r.body : r.query)) s.params[k] = v;
    std::lock_guard lock(mu_);
    seen_.push_back(s);
    std::string path = zep::CleanPath(r.path);
    bool tokenOk = !valid_.empty() && s.params["t"] == valid_;

    if (path == "/api/um/login" && r.method == "POST") {
      ++logins_;
      if (refuseLogin_ || s.params["apikey"] != kApiKey || s.params["realm"] != "erp") {
        return reply(w, 403, nullptr, "apikey unknown");
      }
      valid_ = "tok-" + std::to_string(++issued_);
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      std::string secret = otherSecret_ ? std::string("not the shared secret") : std::string(kSecretBytes);
      return reply(w, 200, {{"id", 77}, {"token", vela::testing::Seal(secret, kTotpKey, now, valid_)}});
    }
    if (path == "/api/um/token/verify") {
      if (verifyCode_ != 0) return reply(w, verifyCode_, nullptr, "check broken");
      return tokenOk ? reply(w, 200, nullptr) : reply(w, 401, nullptr, "token expired");
    }
    if (path == "/api/query/partsn") {
      if (s.params["sn"] == "SN404") return reply(w, 404, nullptr, "设备不存在");
      return reply(w, 200, "PB-" + s.params["sn"]);
    }
    if (!tokenOk) return reply(w, 401, nullptr, "token expired");
    if (path == "/api/distributor/device") {
      if (s.params["sn"] == "UNKNOWN") return reply(w, 404, nullptr, "not sold");
      if (s.params["sn"] == "BROKEN") return reply(w, 500, nullptr, "ledger offline");
      if (s.params["sn"] == "DEEP") {
        // A refusal whose data nests 200,000 deep: passed on to a client, it would be written out.
        w.Header().Set("Content-Type", "application/json");
        w.Write("{\"code\":409,\"mesg\":\"deep\",\"data\":" + std::string(200000, '[') +
                std::string(200000, ']') + "}");
        return;
      }
      return reply(w, 200, 3001);
    }
    if (path == "/api/distributor") {
      return reply(w, 200, Json::array({{{"id", 1}, {"name", "North"}}, {{"id", 2}, {"name", "Nordic"}}}));
    }
    w.WriteHeader(404);
  }

  std::unique_ptr<zep::Server> server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::string valid_;
  int issued_ = 0;
  int logins_ = 0;
  int verifyCode_ = 0;
  bool refuseLogin_ = false;
  bool otherSecret_ = false;
};

class ErpTest : public ::testing::Test {
 protected:
  Config settings(const std::string& addr) {
    Config c;
    c.Addr = addr;
    c.ApiKey = kApiKey;
    c.ApiSecret = vela::testing::Base64URL(kSecretBytes);
    c.TotpSecret = vela::testing::Base32(kTotpKey);
    return c;
  }
  // A client logged in to the stand-in.
  Config loggedIn() {
    Config c = settings(erp_.Base());
    c.init();
    // Config declares copy operations and so has no implicit move; should a copy be made here, the
    // copy constructor carries the session along.
    return c;
  }
  StandIn erp_;
};

TEST_F(ErpTest, StartUpLogsInOnTheAddressWithoutOneTrailingSlash) {
  struct Case {
    const char* suffix;
    const char* target;
  };
  // With "//" one slash is dropped and one stays in front of the path, giving "//api/um/login".
  constexpr Case kCases[] = {{"", "/api/um/login"}, {"/", "/api/um/login"}, {"//", "//api/um/login"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.suffix);
    Config client = settings(erp_.Base() + c.suffix);
    client.init();
    auto login = erp_.Requests().back();
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.target, c.target);
    EXPECT_EQ(login.params, (std::map<std::string, std::string>{{"apikey", kApiKey}, {"realm", "erp"}}));
    EXPECT_FALSE(login.hasTraceParent);
    // Holds because each login in this loop succeeds, which keeps token numbers and the login
    // count in step.
    EXPECT_EQ(client.Token(), "tok-" + std::to_string(erp_.Logins()));
    EXPECT_EQ(client.Uid(), 77u);
  }
}

TEST_F(ErpTest, StartUpStopsWhenTheLoginFails) {
  // A port nothing listens on.
  std::string closed;
  {
    zep::ServerOptions o;
    o.host = "127.0.0.1";
    zep::Server s(o, [](zep::ResponseWriter&, zep::Request&) {});
    // Listening gives the server a port to read; the server goes out of scope before the address
    // is used.
    s.Listen();
    closed = "http://127.0.0.1:" + std::to_string(s.Port());
  }
  struct Case {
    const char* name;
    std::string addr;
    bool refuse;
    int code;  // of the raised reply; 0: an error that is not a reply
    std::string text;
  };
  // The refusing case stands last because RefuseLogins cannot be undone within a test.
  const Case kCases[] = {
      {"no address", "", false, 0, "ERP地址未配置"},
      {"only a slash", "/", false, 0, "ERP地址未配置"},
      {"unreachable", closed, false, 500, "Post \"" + closed + "/api/um/login\": "},
      {"refused", erp_.Base(), true, 403, "apikey unknown"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.refuse) erp_.RefuseLogins();
    Config client = settings(c.addr);
    try {
      Init(client);
      ADD_FAILURE() << "started";
    } catch (const zep::Reply& rep) {
      EXPECT_EQ(rep.Code, c.code);
      // Only the start is compared, as the text after the address is the transport's own error.
      EXPECT_TRUE(rep.Mesg().starts_with(c.text)) << rep.Mesg();
    } catch (const act::Error& e) {
      EXPECT_EQ(c.code, 0) << e.what();
      EXPECT_EQ(e.message(), c.text);
    }
    // Init copies settings that hold no token before it logs in, so the shared client ends up
    // without one whichever step failed.
    EXPECT_EQ(Default().Token(), "");
  }
}

TEST_F(ErpTest, TokenThatDoesNotOpenFailsTheLoginAndLeavesNoToken) {
  Config client = loggedIn();
  ASSERT_FALSE(client.Token().empty());
  erp_.SealWithOtherSecret();
  try {
    // The sealed token arrives with a good reply but was sealed with another secret, so the
    // failure is an act::Error from decoding and not a zep::Reply.
    client.M2MLogin();
    ADD_FAILURE() << "logged in";
  } catch (const act::Error& e) {
    EXPECT_EQ(e.message(), "StaticAuth.Decode: decryption failed");
  }
  EXPECT_EQ(client.Token(), "");
}

TEST_F(ErpTest, ExpiredTokenLeadsToExactlyOneLogin) {
  Config client = loggedIn();
  ASSERT_EQ(erp_.Logins(), 1);
  std::string old = client.Token();
  erp_.Expire();

  // The check sends the old token and gets 401, the client logs in a second time, and the query
  // then goes out with the new token. The new token is not checked again, hence one check in the
  // record.
  EXPECT_EQ(client.QueryDistributor(kTrace, "DEV1"), 3001);
  EXPECT_EQ(erp_.Logins(), 2);
  auto checks = erp_.RequestsTo("/api/um/token/verify");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].params["t"], old);
  EXPECT_FALSE(checks[0].hasTraceParent);
  auto queries = erp_.RequestsTo("/api/distributor/device");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].params["t"], client.Token());
  EXPECT_NE(client.Token(), old);
  EXPECT_EQ(queries[0].params["sn"], "DEV1");
  EXPECT_EQ(queries[0].traceParent, kTrace);

  // The new token holds: no further login.
  EXPECT_EQ(client.QueryDistributor(kTrace, "DEV1"), 3001);
  EXPECT_EQ(erp_.Logins(), 2);
}

TEST_F(ErpTest, DistributorOfADevice) {
  Config client = loggedIn();
  EXPECT_EQ(client.QueryDistributor(kTrace, "UNKNOWN"), 0);
  try {
    client.QueryDistributor(kTrace, "BROKEN");
    ADD_FAILURE() << "no failure";
  } catch (const zep::Reply& rep) {
    EXPECT_EQ(rep.Code, 500);
    EXPECT_EQ(rep.Mesg(), "ledger offline");
  }
  // A token check answering anything but 200 or 401 is passed on, and no login follows.
  erp_.AnswerChecksWith(403);
  try {
    client.QueryDistributor(kTrace, "DEV1");
    ADD_FAILURE() << "no failure";
  } catch (const zep::Reply& rep) {
    EXPECT_EQ(rep.Code, 403);
    EXPECT_EQ(rep.Mesg(), "check broken");
  }
  // The one login is the start-up login; neither the failed query nor the 403 check caused
  // another.
  EXPECT_EQ(erp_.Logins(), 1);
}

TEST_F(ErpTest, ADeeplyNestedRefusalFailsTheCallInsteadOfBeingPassedOn) {
  Config client = loggedIn();
  try {
    client.QueryDistributor(kTrace, "DEEP");
    ADD_FAILURE() << "no failure";
  } catch (const zep::Reply& rep) {
    EXPECT_EQ(rep.Code, 500);
    EXPECT_EQ(rep.Mesg(), zep::JsonTooDeepMessage());
    EXPECT_FALSE(rep.Data().has_value() && rep.Data()->is_array());
  }
}

TEST_F(ErpTest, BoardSerial) {
  Config client = loggedIn();
  // The count before the call shows that an empty serial sends no request at all.
  std::size_t before = erp_.Requests().size();
  EXPECT_EQ(client.QueryBoardSN(kTrace, ""), "");
  EXPECT_EQ(erp_.Requests().size(), before);

  EXPECT_EQ(client.QueryBoardSN(kTrace, "SN1"), "PB-SN1");
  auto q = erp_.Requests().back();
  EXPECT_EQ(q.target, "/api/query/partsn?sn=SN1");  // no token, and no token check before it
  EXPECT_EQ(q.traceParent, kTrace);
  EXPECT_EQ(erp_.RequestsTo("/api/um/token/verify").size(), 0u);

  try {
    client.QueryBoardSN(kTrace, "SN404");
    ADD_FAILURE() << "no failure";
  } catch (const zep::Reply& rep) {
    EXPECT_EQ(rep.Code, 404);
    EXPECT_EQ(rep.Mesg(), "设备不存在");
  }
}

TEST_F(ErpTest, DistributorsByName) {
  Config client = loggedIn();
  // The space in the name must survive form encoding; the parameters recorded below show it
  // decoded unchanged.
  auto list = client.GetDistributor(kTrace, "Nor th");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, 1);
  EXPECT_EQ(list[0].Name, "North");
  EXPECT_EQ(list[1].ID, 2);
  EXPECT_EQ(list[1].Name, "Nordic");
  auto q = erp_.RequestsTo("/api/distributor").back();
  EXPECT_EQ(q.params, (std::map<std::string, std::string>{
                          {"name", "Nor th"}, {"nopage", "true"}, {"t", client.Token()}}));
  EXPECT_EQ(q.traceParent, kTrace);
  EXPECT_EQ(erp_.RequestsTo("/api/um/token/verify").size(), 1u);
}

}  // namespace
}  // namespace erp
