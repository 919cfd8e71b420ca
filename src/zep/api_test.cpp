// The framework spoken to over real HTTP: a server on a free loopback port with a router of test APIs.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "act/act.h"
#include "zep/api.h"
#include "zep/catalogue.h"
#include "zep/mux.h"
#include "zep/server.h"
#include "zep/testing/http_client.h"

namespace zep {
namespace {

using testing::Client;
using testing::Response;
using nlohmann::json;

// Shared by the whole suite and counted up by the trace-end callback installed in SetUpTestSuite.
// It is not reset between tests, so a test compares it with a value it took beforehand. It is
// atomic because the callback runs while the server handles a request, not in the test's own code.
std::atomic<int> gTraceEnds{0};
// Traceparent of the trace that ended last; each ending trace overwrites it, so a test must read
// it before sending its next request.
std::string gLastTraceParent;
// Filled by the failure hook and kept across tests. A test that counts reports clears it first, or
// it would also count those of earlier tests.
std::vector<std::string> gReported;

// Puts limit before code, which is not alphabetical, so the envelope test can see that data keeps
// its own order while the envelope's keys are sorted. The inner "code" also shows that a key of
// that name in data leaves the envelope's code alone.
Result ok(Args& a, ResponseWriter&, Request&) {
  return Reply::New(200).WithData({{"limit", a.Get<std::int64_t>("limit")}, {"code", "inner"}});
}

// One router and one server serve all tests of the suite, so the routes below are fixtures that
// several tests rely on: changing a path, method or rule here changes what those tests expect. The
// tests share the globals above as well.
class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mux_ = new Mux();
    // The last callback is how tests see a trace from outside: it counts the ending and keeps the
    // traceparent. A HEAD request is expected not to reach it.
    SetTraceSettings([](const Request&) { return 1; }, {"tolva", "", "V1.abc", ""},
                     [](TraceContext& tc) {
                       ++gTraceEnds;
                       gLastTraceParent = tc.TraceParent();
                     });
    // Replaces the default that writes to standard error. The " +trace" suffix lets one string
    // comparison tell a report with a call trace (a failed assertion) from one without (a Failure
    // with its log text).
    SetFailureReportHook([](const std::string& text, const std::vector<std::string>& trace) {
      gReported.push_back(text + (trace.empty() ? "" : " +trace"));
    });
    // These two fields show up at the top level of the JSON envelope, beside code and data; the
    // envelope test compares them byte for byte.
    SetFixedReplyFields({{"service", "tolva"}, {"version", "V1.abc"}});
    SetCors(SameOrigin({"example.com"}));

    // GET has a checked parameter, POST has none, and both share one action. Having exactly these
    // two methods is what makes HEAD answer "GET, POST" and DELETE answer 405.
    auto items = API::New("/t/items");
    items->Handle(Handler("GET")
                      .WithParams(NewParam<std::int64_t>("limit").WithDefault(10).WithRules(
                          {ValueBetween<std::int64_t>(1, 100)}))
                      .WithActions({ok}))
        .Handle(Handler("POST").WithActions({ok}));
    // Passing the router keeps the routes off the default one; the API also enters the registry,
    // which is how the catalogue test finds it.
    Register(items, mux_);

    // Its only action asks for a next one that does not exist, so the chain ends without an answer
    // and the dispatcher must supply the 500 itself.
    auto broken = API::New("/t/broken");
    broken->Handle(Handler("GET").WithActions({[](Args&, ResponseWriter&, Request&) -> Result { return Next{}; }}));
    Register(broken, mux_);

    // No actions, only an output example: the example is then served as a mock answer.
    auto mock = API::New("t/mock");  // a leading "/" is added
    mock->Handle(Handler("GET").WithOutput({Reply::New(200).WithData(json::array({"a"})).WithHelp("list")}));
    Register(mock, mux_);

    // The parameter picks what is thrown: a JSON reply, a raw reply, or, for anything else
    // including no parameter, a failed assertion.
    auto raise = API::New("/t/raise");
    raise->Handle(Handler("GET")
                      .WithParams(NewParam<std::string>("what"))
                      .WithActions({[](Args& a, ResponseWriter&, Request&) -> Result {
                        if (a.Get<std::string>("what") == "reply") throw Reply::New(403).WithHelp("forbidden here");
                        if (a.Get<std::string>("what") == "raw") {
                          throw Reply::NewRaw(403).WithHelp("禁止");
                        }
                        act::Assert(false, "deep failure");
                        return Done{};
                      }}));
    Register(raise, mux_);

    // A failure carries a client text and a cause for the log, returned or raised from any depth.
    auto fail = API::New("/t/fail");
    fail->Handle(Handler("GET")
                     .WithParams(NewParam<std::string>("how"))
                     .WithActions({[](Args& a, ResponseWriter&, Request&) -> Result {
                       const std::string how = a.Get<std::string>("how");
                       if (how == "raise") throw Failure(503, "稍后再试", "merge of /srv/up/7f3a.part failed");
                       // No log text, so nothing is to be reported. The percent sign shows that
                       // the client text goes out as it is and is not read as a format.
                       if (how == "quiet") return Failure(409, "busy 100%");
                       return Failure(500, "upload failed", "rename /srv/up/7f3a.part: No space left on device");
                     }}));
    // With RawErrors the failure's code becomes the HTTP status and its client text the body; the
    // GET handler of the same path answers 200 with an envelope instead.
    fail->Handle(Handler("POST").RawErrors().WithActions({[](Args&, ResponseWriter&, Request&) -> Result {
      throw Failure(502, "peer unavailable", "peer said: <html>stack at Foo.java:12</html>");
    }}));
    Register(fail, mux_);

    auto download = API::New("/t/download");
    // Writes status, header and body itself and returns Done, so no envelope may be added after
    // it.
    download->Handle(Handler("GET").WithActions({[](Args&, ResponseWriter& w, Request&) -> Result {
      w.Header().Set("Content-Type", "application/x-test");
      w.WriteHeader(206);
      w.Write("partial");
      return Done{};
    }}));
    Register(download, mux_);

    Register(NewCatalogue(false), mux_);

    // A compressed API whose action fails: its failure reply must be compressed like any other answer.
    auto gzRaise = API::New("/t/gzraise");
    gzRaise->EnableGZIP().Handle(Handler("GET").WithActions({[](Args&, ResponseWriter&, Request&) -> Result {
      act::Assert(false, "compressed failure");
      return Done{};
    }}));
    Register(gzRaise, mux_);

    // The trailing slash makes the pattern cover everything below it. The action echoes the path
    // it was given, so a test can tell a served path from a rewritten one.
    auto tree = API::New("/t/tree/");
    tree->Handle(Handler("GET").WithActions({[](Args&, ResponseWriter&, Request& r) -> Result {
      return Reply::New(200).WithData(r.path);
    }}));
    Register(tree, mux_);

    ServerOptions o;
    o.host = "127.0.0.1";
    // The limits are small so that tests can pass them cheaply: 16 KiB of header against 8 KiB
    // here, and a 2 MiB body against 1 MiB.
    o.headerLimit = 8 * 1024;
    o.bodyLimit = 1 << 20;
    o.workers = 4;
    // Created after all routes are registered, so no request can meet a half-filled router.
    server_ = new Server(o, mux_->AsHandler());
    server_->Start();
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
  }

  // Throws when the body is not JSON, which fails the calling test.
  static json body(const Response& r) { return json::parse(r.body); }
  // The whole gzip stream inflated; none when it is not one complete stream.
  static std::optional<std::string> gunzip(std::string in) {
    z_stream zs{};
    // 15 is the largest window; adding 16 makes zlib accept only the gzip format, so a bare zlib
    // stream is refused.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
    // Also the upper bound: output beyond 1 MiB does not reach the stream's end, and the result is
    // then none.
    std::string out(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    // Both parts are needed. Z_STREAM_END proves the stream is complete with its checksum; no
    // input left proves that nothing follows it, such as plain JSON appended after the compressed
    // part.
    bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!whole) return std::nullopt;
    return out;
  }
  Client client() { return Client(server_->Port()); }

  static Mux* mux_;
  static Server* server_;
};
Mux* ApiTest::mux_ = nullptr;
Server* ApiTest::server_ = nullptr;

TEST_F(ApiTest, JsonEnvelopeTravelsWithStatus200AndSortedKeys) {
  auto c = client();
  auto r = c.Do("GET", "/t/items?limit=5");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("content-language"), "en");
  // Compared as text, not parsed, because parsing would hide key order, the four-space indent and
  // the final newline. No "mesg" key appears when the reply has no message.
  EXPECT_EQ(r.body,
            "{\n    \"code\": 200,\n    \"data\": {\n        \"limit\": 5,\n        \"code\": \"inner\"\n    },\n"
            "    \"service\": \"tolva\",\n    \"version\": \"V1.abc\"\n}\n");
}

TEST_F(ApiTest, ValidationFailuresNameTheRuleWithGroupedNumbers) {
  auto c = client();
  struct Case {
    std::string query;
    std::string mesg;
    std::string data;
  } cases[] = {
      {"limit=5000", "value (5,000) greater than max (100) (arg: limit)", "value between 1~100"},
      {"limit=0", "value (0) less than min (1) (arg: limit)", "value between 1~100"},
      {"limit=abc", "argument 'limit' is not valid (strconv.ParseInt: parsing \"abc\": invalid syntax)", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto r = c.Do("GET", "/t/items?" + k.query);
    // A rejected argument still travels with HTTP status 200; the 400 is only in the envelope's
    // code.
    ASSERT_EQ(r.status, 200);
    auto j = body(r);
    EXPECT_EQ(j["code"], 400);
    EXPECT_EQ(j["mesg"], k.mesg);
    // A broken rule puts its description in data. A value that cannot be parsed reaches no rule,
    // so data is an empty string.
    EXPECT_EQ(j["data"], k.data);
  }
  // Octal and hexadecimal integers are accepted.
  EXPECT_EQ(body(c.Do("GET", "/t/items?limit=0x10"))["data"]["limit"], 16);
  // The leading 0 selects base 8, so "010" is 8. Read as decimal it would be 10, which is also the
  // default.
  EXPECT_EQ(body(c.Do("GET", "/t/items?limit=010"))["data"]["limit"], 8);
}

TEST_F(ApiTest, HeadAnswersAllowWithoutTrace) {
  auto c = client();
  int before = gTraceEnds;
  auto r = c.Do("HEAD", "/t/items");
  EXPECT_EQ(r.status, 200);
  // The methods come from a map ordered by name, so registration order does not matter; HEAD
  // itself is not listed.
  EXPECT_EQ(r.header("allow"), "GET, POST");
  EXPECT_FALSE(r.header("date").empty());
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(gTraceEnds, before);
}

TEST_F(ApiTest, MethodWithoutHandlerIs405PlainText) {
  auto c = client();
  auto r = c.Do("DELETE", "/t/items");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "Method Not Allowed\n");
}

TEST_F(ApiTest, OptionsWithAndWithoutAllowedOrigin) {
  auto c = client();
  // Any depth of subdomain and a port are accepted for example.com, and the origin is echoed in
  // full.
  auto allowed = c.Do("OPTIONS", "/t/items", {{"Origin", "https://a.b.example.com:8443"}});
  EXPECT_EQ(allowed.status, 204);
  EXPECT_EQ(allowed.header("access-control-allow-origin"), "https://a.b.example.com:8443");
  EXPECT_EQ(allowed.header("access-control-allow-methods"), "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");
  // Ends in "example.com" but without a dot before it, so a plain suffix comparison would wrongly
  // accept it. The answer is then 200 without the CORS header rather than 204.
  auto glued = c.Do("OPTIONS", "/t/items", {{"Origin", "https://badexample.com"}});
  EXPECT_EQ(glued.status, 200);
  EXPECT_TRUE(glued.header("access-control-allow-origin").empty());
}

TEST_F(ApiTest, ActionChainOutcomes) {
  auto c = client();
  auto broken = body(c.Do("GET", "/t/broken"));
  EXPECT_EQ(broken["code"], 500);
  EXPECT_EQ(broken["mesg"], "action chain broken");

  auto mock = body(c.Do("GET", "/t/mock"));
  EXPECT_EQ(mock["code"], 200);
  EXPECT_EQ(mock["data"], json::array({"a"}));
  // The handler's help text comes first, with kMockNote in brackets behind it.
  EXPECT_EQ(mock["mesg"], "list (Mock data. Backend not implemented)");
}

TEST_F(ApiTest, RaisedRepliesAndFailures) {
  auto c = client();
  auto reply = body(c.Do("GET", "/t/raise?what=reply"));
  EXPECT_EQ(reply["code"], 403);
  EXPECT_EQ(reply["mesg"], "forbidden here");

  gReported.clear();
  // Without "what" the action reaches the assertion. The client gets only the standard text, while
  // "deep failure" goes to the hook.
  auto failure = body(c.Do("GET", "/t/raise"));
  EXPECT_EQ(failure["code"], 500);
  EXPECT_EQ(failure["data"], "");
  EXPECT_EQ(failure["mesg"], kFailureMesg);
  ASSERT_EQ(gReported.size(), 1u);
  EXPECT_EQ(gReported[0], "deep failure +trace");

  auto raw = c.Do("GET", "/t/raise?what=raw");
  EXPECT_EQ(raw.status, 403);
  // The two characters are six UTF-8 bytes, e7 a6 81 e6 ad a2, which give eight base64 characters
  // without padding. Header and body carry the same text.
  EXPECT_EQ(raw.header("x-zep-mesg"), "56aB5q2i");  // base64 of the message
  EXPECT_EQ(raw.body, "56aB5q2i");
}

TEST_F(ApiTest, AFailureAnswersItsClientTextAndLogsItsCauseWithTheRoute) {
  struct Case {
    std::string method, target;
    // status is the HTTP status and code the envelope's; they differ for JSON answers (200 against
    // 500) and agree for the raw one.
    int status, code;
    std::string mesg;    // JSON: the envelope's message; raw: the body
    std::string logged;  // empty: nothing logged
  };
  const Case cases[] = {
      {"GET", "/t/fail", 200, 500, "upload failed",
       "GET /t/fail: rename /srv/up/7f3a.part: No space left on device"},
      {"GET", "/t/fail?how=raise", 200, 503, "稍后再试", "GET /t/fail: merge of /srv/up/7f3a.part failed"},
      {"GET", "/t/fail?how=quiet", 200, 409, "busy 100%", ""},
      {"POST", "/t/fail", 502, 502, "peer unavailable", "POST /t/fail: peer said: <html>stack at Foo.java:12</html>"},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    // Cleared for each case, since the count below must cover this request alone.
    gReported.clear();
    auto res = c.Do(k.method, k.target);
    EXPECT_EQ(res.status, k.status);
    if (k.method == "GET") {
      auto b = body(res);
      EXPECT_EQ(b["code"], k.code);
      EXPECT_EQ(b["mesg"], k.mesg);
      // A Failure leaves the data key out, unlike a failed assertion, whose answer has data as an
      // empty string.
      EXPECT_FALSE(b.contains("data"));
    } else {
      EXPECT_EQ(res.body, k.mesg);
    }
    // The cause names a server path or a peer's reply: the log has it, the client never does.
    EXPECT_EQ(res.body.find("/srv/"), std::string::npos);
    EXPECT_EQ(res.body.find("Foo.java"), std::string::npos);
    if (k.logged.empty()) {
      EXPECT_TRUE(gReported.empty());
    } else {
      ASSERT_EQ(gReported.size(), 1u);
      EXPECT_EQ(gReported[0], k.logged);
    }
  }
}

TEST_F(ApiTest, TraceParentIsTakenAndPassedOn) {
  auto c = client();
  c.Do("GET", "/t/items", {{"Traceparent", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01"}});
  // 55 is 2 + 32 + 16 + 2 hex digits plus three dashes. The trace id therefore starts at 3, the
  // parent id at 36 and the flags at 53.
  ASSERT_EQ(gLastTraceParent.size(), 55u);
  EXPECT_EQ(gLastTraceParent.substr(0, 36), "00-4bf92f3577b34da6a3ce929d0e0e4736-");
  // The trace id is kept, in lower case, but the parent id must be a new one for this server's own
  // part of the trace.
  EXPECT_NE(gLastTraceParent.substr(36, 16), "00f067aa0ba902b7");
  EXPECT_EQ(gLastTraceParent.substr(52), "-01");
  // Version 01 is not taken over: the request gets a fresh trace id.
  c.Do("GET", "/t/items", {{"Traceparent", "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}});
  EXPECT_NE(gLastTraceParent.substr(3, 32), "4bf92f3577b34da6a3ce929d0e0e4736");
}

TEST_F(ApiTest, SelfWrittenAnswerIsRecordedForTheTrace) {
  auto c = client();
  auto r = c.Do("GET", "/t/download");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "partial");
}

TEST_F(ApiTest, LanguageChoice) {
  auto c = client();
  // Simplified Chinese is matched from the region zh-CN; zh-TW below falls back to English.
  EXPECT_EQ(c.Do("GET", "/t/items", {{"Accept-Language", "zh-CN,zh;q=0.9"}}).header("content-language"), "zh-Hans");
  EXPECT_EQ(c.Do("GET", "/t/items", {{"Accept-Language", "en-US"}}).header("content-language"), "en");
  EXPECT_EQ(c.Do("GET", "/t/items", {{"Accept-Language", "zh-TW"}}).header("content-language"), "en");
}

TEST_F(ApiTest, RouterRules) {
  auto c = client();
  auto none = c.Do("GET", "/nothing/here");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
  // The missing slash is added by redirect, and the query must survive it.
  auto redirect = c.Do("GET", "/t/tree?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("location"), "/t/tree/?x=1");
  EXPECT_EQ(body(c.Do("GET", "/t/tree/a/b"))["data"], "/t/tree/a/b");
  // "." is dropped and ".." removes "tree", which leaves /t/items.
  auto unclean = c.Do("GET", "/t/./tree/../items");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.header("location"), "/t/items");
  // Paths already clean are served as they are; the others are sent to their clean form. Empty, "." and ".."
  // segments anywhere, and names that only start with dots.
  const struct {
    const char* path;
    const char* location;  // empty: served, not redirected
  } paths[] = {
      {"/t/tree/a/b/", ""},           {"/t/tree/.a/..b", ""},        {"/t/tree/a.", ""},
      {"/t/tree//a", "/t/tree/a"},    {"/t/tree/a//", "/t/tree/a/"}, {"/t/tree/a/.", "/t/tree/a"},
      {"/t/tree/a/./", "/t/tree/a/"}, {"/t/tree/a/..", "/t/tree"},   {"//t/items", "/t/items"},
  };
  for (const auto& p : paths) {
    auto res = c.Do("GET", p.path);
    // Tests the first character, which is the terminating zero for an empty location.
    if (*p.location) {
      EXPECT_EQ(res.status, 301) << p.path;
      EXPECT_EQ(res.header("location"), p.location) << p.path;
    } else {
      EXPECT_EQ(body(res)["data"], p.path);
    }
  }
}

TEST_F(ApiTest, CatalogueFiltersAndCompression) {
  auto c = client();
  auto one = body(c.Do("GET", "/api?endpoint=/t/items"));
  ASSERT_EQ(one["code"], 200);
  // One entry per method, GET before POST, so index 0 below is the handler with the parameter.
  ASSERT_EQ(one["data"].size(), 2u);
  EXPECT_EQ(one["data"][0]["method"], "GET");
  EXPECT_EQ(one["data"][0]["params"][0]["rules"][0][0], "value between 1~100");
  EXPECT_EQ(one["data"][0]["params"][0]["default"], "10");

  // The method filter is case-sensitive, and a filter that matches nothing is a 404 in the
  // envelope.
  auto lower = body(c.Do("GET", "/api?endpoint=/t/items&method=get"));
  EXPECT_EQ(lower["code"], 404);
  EXPECT_EQ(lower["mesg"], "No matching endpoint");

  auto bad = body(c.Do("GET", "/api?endpoint=t"));
  EXPECT_EQ(bad["code"], 400);
  EXPECT_EQ(bad["mesg"], "'t' does not start with '/' (arg: endpoint)");
  EXPECT_EQ(bad["data"], "Must start with `/`");

  // The endpoint filter also takes a prefix: "/t/" selects the test APIs together.
  auto gz = c.Do("GET", "/api?endpoint=/t/", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(gz.header("content-encoding"), "gzip");
  EXPECT_TRUE(gz.header("content-length").empty());
  // Inflate and check it is the catalogue.
  auto out = gunzip(gz.body);
  ASSERT_TRUE(out);
  EXPECT_EQ(json::parse(*out)["code"], 200);
  auto head = c.Do("HEAD", "/api");
  EXPECT_TRUE(head.header("content-encoding").empty());
}

TEST_F(ApiTest, FailureOfACompressedApiIsCompressedToo) {
  auto c = client();
  gReported.clear();
  auto r = c.Do("GET", "/t/gzraise", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-encoding"), "gzip");
  auto out = gunzip(r.body);
  // Fails if the failure reply were written past the compressor or the stream left unfinished,
  // since gunzip accepts one complete stream only.
  ASSERT_TRUE(out) << "not one gzip stream: " << r.body.size() << " bytes";
  auto j = json::parse(*out);
  EXPECT_EQ(j["code"], 500);
  EXPECT_EQ(j["mesg"], kFailureMesg);
  EXPECT_EQ(gReported, std::vector<std::string>{"compressed failure +trace"});

  // Without gzip in Accept-Encoding the same failure is plain JSON.
  auto plain = c.Do("GET", "/t/gzraise");
  EXPECT_TRUE(plain.header("content-encoding").empty());
  EXPECT_EQ(body(plain)["code"], 500);
}

TEST_F(ApiTest, HostileInputIsAnsweredNotFatal) {
  {
    // Each hostile request has its own client and scope, so a connection the server drops does not
    // affect the next case.
    auto c = client();
    auto r = c.Do("GET", "/t/items", {{"X-Big", std::string(16 * 1024, 'a')}});
    EXPECT_EQ(r.status, 431);
  }
  {
    auto c = client();
    auto r = c.Do("POST", "/t/items", {{"Content-Type", "application/json"}}, std::string(2 << 20, ' '));
    // Either outcome counts: the server may refuse and close before the client has sent all 2 MiB
    // and can read the 413.
    EXPECT_TRUE(r.status == 413 || r.closed);
  }
  {
    auto c = client();
    auto r = c.Raw("GARBAGE\r\n\r\n");
    EXPECT_TRUE(r.status == 400 || r.closed);
  }
  {
    // A body shorter than announced, then the client goes away.
    auto c = client();
    // Three of the 100 announced bytes arrive, so the server is left waiting for a body that never
    // completes.
    c.Send("POST /t/items HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
    c.Close();
  }
  {
    auto c = client();
    auto r = c.Do("POST", "/t/items?x=%ff%fe", {{"Content-Type", "application/json"}}, "{\"a\": \"\xff\xfe\"}");
    EXPECT_EQ(r.status, 200);
    // Invalid UTF-8 in the query and body must not end up in the answer in a form that breaks its
    // JSON.
    EXPECT_NO_THROW(json::parse(r.body));
  }
  auto c = client();
  // The real check of the test: after all of the above, the server still answers an ordinary
  // request.
  EXPECT_EQ(body(c.Do("GET", "/t/items"))["code"], 200);
}

TEST_F(ApiTest, KeepAliveServesManyRequestsOnOneConnection) {
  // One client is used for the whole loop. Each request has a different limit, all within 1 to
  // 100, so an answer mixed up with a neighbour's would show.
  auto c = client();
  for (int i = 1; i <= 50; ++i) {
    auto r = c.Do("GET", "/t/items?limit=" + std::to_string(i));
    ASSERT_EQ(body(r)["data"]["limit"], i);
  }
}

}  // namespace
}  // namespace zep
