// The API call log end to end inside one process: a zep server with a test endpoint, the ApiLog hooks
// installed in the framework, and the collector stand-in (devpeers) in a child process on loopback.
#include "vela/apilog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "zep/api.h"
#include "zep/mux.h"
#include "zep/server.h"
#include "base/testing/eventually.h"
#include "zep/testing/http_client.h"
#include "devpeers/testing/launch.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Travels as parameter t, which the endpoint does not declare secret, so its masking rests on the
// built-in credential names; kSecretWord covers the declared case and kReplyToken the reply.
constexpr const char* kQueryToken = "tok-query-4f1e";
constexpr const char* kSecretWord = "hunter2-9c0d";
constexpr const char* kReplyToken = "tok-reply-77ab";
// Ends with a dash so that a test can append the flags: "00" for unsampled, "01" for sampled.
constexpr const char* kParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-";

// Name, address and environment come back as svcname, svcaddr and environ; the third value has no
// field in the record.
const zep::ServiceInfo kService{"svc-test", "host-a", "V1.abc", "staging"};

// One collector process and one server serve the whole suite, while a test that needs the log
// builds its own ApiLog. Start installs hooks for the whole process and the destructor takes them
// out again, so only one started log should be alive at a time.
class ApiLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps the directories of parallel test runs apart.
    dir_ = fs::temp_directory_path() / ("apilog_test_" + std::to_string(getpid()));
    fs::create_directories(dir_ / "logs");
    lum::LogConfig lc;
    lc.Path = (dir_ / "logs").string();
    lc.Debug = true;
    lum::InitLogging(lc);
    lum::InstallActChannel();

    // Port 0 lets the system choose a free port; the real address is read back from the launch
    // result.
    auto launched = devpeers::testing::Launch(DEVPEERS_BINARY, {"--apilog", "127.0.0.1:0", "--quiet"},
                                              (dir_ / "peers.err").string(), 1);
    pid_ = launched.pid;
    // A failed assertion leaves this function before the server exists, which is why the teardown
    // checks server_ for null.
    ASSERT_GT(pid_, 0);
    ASSERT_EQ(launched.urls.count("apilog"), 1u) << "the collector stand-in did not start";
    collector_ = launched.urls["apilog"];
    collectorPort_ = devpeers::testing::PortOf(collector_);

    // The endpoint declares a secret parameter of its own, sets two trace attributes and answers with a
    // token and some HTML in its data.
    auto api = zep::API::New("/api/echo");
    api->Handle(zep::Handler("GET")
                    .WithParams(zep::NewParam<std::string>("t"), zep::NewParam<std::string>("word").IsSecret(),
                                zep::NewParam<std::string>("name"))
                    .WithActions({[](zep::Args& a, zep::ResponseWriter&, zep::Request& r) -> zep::Result {
                      // The two names cover both branches of the record's split: "#dev" goes to
                      // indexes without its first character, "seq" goes to props unchanged.
                      if (auto* tc = zep::GetTraceContext(r)) {
                        tc->Attrs["#dev"] = "d1";
                        tc->Attrs["seq"] = "7";
                      }
                      // The key "token" forces the reply through the masking copy, and the html
                      // value shows whether escaped characters survive the trip to the collector.
                      return zep::Reply::New(200).WithData(
                          {{"token", kReplyToken}, {"name", a.Get<std::string>("name")}, {"html", "<b>&"}});
                    }}));
    mux_ = new zep::Mux();
    zep::Register(api, mux_);
    server_ = new zep::Server(zep::ServerOptions{}, mux_->AsHandler());
    server_->Listen();
    server_->Start();
  }

  // The server stops before the collector does. After a failure the directory stays, with the
  // service's log and the collector's error output in it.
  static void TearDownTestSuite() {
    if (server_) server_->Stop();
    delete server_;
    server_ = nullptr;
    devpeers::testing::Stop(pid_);
    if (!::testing::UnitTest::GetInstance()->Failed()) fs::remove_all(dir_);
  }

  // Tests compare record and post counts with absolute numbers, so they depend on this reset
  // between them.
  void SetUp() override { ASSERT_EQ(collector("POST", "/debug/reset").status, 200); }

  // Without filters, the default rate passed to Start decides, or 1.0 when debug is on.
  static ApiLogConfig config(std::vector<ApiLogFilter> filters = {}) {
    return ApiLogConfig{collector_, std::move(filters)};
  }
  static lum::LogConfig logging(bool debug) {
    lum::LogConfig lc;
    lc.Debug = debug;
    return lc;
  }

  static zep::testing::Response collector(const std::string& method, const std::string& target) {
    zep::testing::Client c(collectorPort_);
    return c.Do(method, target);
  }
  // An unreadable answer becomes a null value instead of an exception; its size is 0, so a polling
  // condition on the record count simply tries again.
  static json collectorData(const std::string& target) {
    auto r = collector("GET", target);
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j["data"] : json();
  }
  static json records() { return collectorData("/debug/records"); }
  static std::int64_t submits() {
    json s = collectorData("/debug/stats");
    // A counter that is absent from the statistics reads as 0.
    return s["requests"].value("POST /api/submit", std::int64_t{0});
  }
  // The user agent serves as a tag: a test gives its calls a distinct one and finds their records
  // by it.
  static std::vector<json> recordsOf(const std::string& userAgent) {
    std::vector<json> out;
    for (const auto& r : records()) {
      if (r.value("user_agent", "") == userAgent) out.push_back(r);
    }
    return out;
  }

  // Polls until the condition holds or the time is up.
  template <typename F>
  static bool waitFor(F cond, std::chrono::milliseconds limit = 6000ms) {
    // The default limit of 6 seconds leaves room for the shipper's 1-second tick followed by one
    // send that uses its full 3 seconds.
    return base::testing::Eventually(cond, limit, 50ms);
  }

  // Both request credentials go out with every call, so any record made from one can be checked
  // for masking. The name is put into the URL as it is and must not need escaping.
  static zep::testing::Response echo(zep::testing::Client& c, const std::string& ua, const std::string& name,
                                     const std::string& traceparent = "") {
    std::vector<std::pair<std::string, std::string>> h{{"User-Agent", ua}};
    if (!traceparent.empty()) h.emplace_back("Traceparent", traceparent);
    return c.Do("GET", "/api/echo?t=" + std::string(kQueryToken) + "&word=" + kSecretWord + "&name=" + name, h);
  }

  // Everything the service has logged so far.
  static std::string logText() {
    // Buffered lines must reach the files before they are read. The directory is not emptied
    // between tests, so the text can include lines from earlier ones.
    lum::Flush();
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "logs")) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  // The suite's setup runs once and without a fixture object, while each test gets a new object,
  // so the shared state has to be static.
  static inline fs::path dir_;
  static inline int pid_ = 0;
  static inline std::string collector_;
  static inline unsigned short collectorPort_ = 0;
  static inline zep::Mux* mux_ = nullptr;
  static inline zep::Server* server_ = nullptr;
};

// The number in an error is the filter's zero-based position: the second of two filters is
// reported as #1. Init compiles the pattern before it looks at the subject, so the unknown-subject
// case needs a valid pattern to reach its message.
TEST_F(ApiLogTest, InitChecksFiltersOnlyWithACollector) {
  struct Case {
    const char* name;
    std::string logger;
    std::vector<ApiLogFilter> filters;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"subject in upper case", "127.0.0.1:9", {{"UA", "Mozilla*", 1, false}}, ""},
      {"empty subject is the path", "127.0.0.1:9", {{"", "/api/*", 1, false}}, ""},
      {"unknown subject names its filter", "127.0.0.1:9",
       {{"path", "/api/*", 1, false}, {"host", "x", 1, false}}, "ApiLog.Init(#1): invalid 'subj': host"},
      {"bad token in extended mode", "127.0.0.1:9", {{"path", "*.", 1, false}}, "ApiLog.Init(#0): bad pattern '*.'"},
      {"bad escape", "127.0.0.1:9", {{"path", "a\\x", 1, true}}, "ApiLog.Init(#0): cannot escape 'x'"},
      {"no collector: nothing is checked", "", {{"host", "*.", 1, false}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Init alone starts no threads and installs no hooks, so the log can be destroyed at the end
    // of each pass.
    ApiLog log(ApiLogConfig{c.logger, c.filters});
    if (c.error.empty()) {
      EXPECT_NO_THROW(log.Init());
    } else {
      try {
        log.Init();
        // Reached only when Init accepted a filter that it should have rejected.
        ADD_FAILURE() << "accepted";
      } catch (const act::Error& e) {
        EXPECT_EQ(e.message(), c.error);
      }
    }
  }
}

TEST_F(ApiLogTest, EmptyLoggerInstallsNothing) {
  ApiLog log(ApiLogConfig{"", {}});
  // Debug on and a rate of 1 would sample every call if the empty address did not make Start
  // return first.
  EXPECT_FALSE(log.Start(logging(true), kService, 1));
  // The framework keeps its own sampler (one call in a hundred): nearly all of these calls stay unsampled,
  // and nothing can reach the collector.
  zep::testing::Client c(server_->Port());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(echo(c, "no-logger", "n").status, 200);
  // Longer than the shipper's 1-second tick, so a record queued by mistake would have been posted
  // by now.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(submits(), 0);
}

TEST_F(ApiLogTest, SamplerTakesTheFirstMatchingFilter) {
  const std::vector<ApiLogFilter> filters{
      {"ua", "probe*", 1, false},
      {"path", "/api/quiet/*", 0, false},
      {"path", "/API/LOUD", 1, true},
  };
  ApiLog quiet(config(filters));  // default rate 0, debug off
  // Start is needed here because it sets the debug flag and the default rate that sample() falls
  // back on.
  ASSERT_TRUE(quiet.Start(logging(false), kService, 0));

  struct Case {
    const char* path;
    const char* ua;
    int quiet;  // decision with debug off
  };
  const Case cases[] = {
      {"/x", "probe-7", 1},             // user-agent filter
      {"/api/quiet/a", "probe-1", 1},   // the first match wins
      {"/api/quiet/a", "curl/8", 0},    // a rate of 0 never samples
      {"/api/loud", "curl/8", 1},       // folded
      {"/api/loud/x", "curl/8", 0},     // anchored: no filter, default rate 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.ua);
    zep::Request r;
    r.method = "GET";
    r.path = c.path;
    r.headers.Set("User-Agent", c.ua);
    // Repeating is no gamble: the random number lies in [0, 1), so a rate of 1 is always above it
    // and a rate of 0 never is.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(quiet.Sample(r), c.quiet);
  }

  // A fraction samples about that share of the calls.
  ApiLog half(config({{"path", "*", 0.5, false}}));
  // Init compiles the filter without touching the framework, where the hooks of the first log are
  // still installed.
  ASSERT_NO_THROW(half.Init());
  zep::Request r;
  r.path = "/api/any";
  // Without Start the debug flag is off and the filter's rate applies.
  int sampled = 0;
  // Around 2000 hits are expected with a standard deviation of about 32, so the bounds, 400 away
  // on either side, lie more than 12 deviations out.
  for (int i = 0; i < 4000; ++i) sampled += half.Sample(r);
  EXPECT_GT(sampled, 1600);
  EXPECT_LT(sampled, 2400);
}

TEST_F(ApiLogTest, DebugShipsEveryCallAndTheRecordHoldsNoSecret) {
  ApiLog log(config());
  // The default rate is 0, so these calls are sampled only because debug raises the rate to 1.0.
  ASSERT_TRUE(log.Start(logging(true), kService, 0));
  zep::testing::Client c(server_->Port());
  const auto before = std::chrono::system_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(echo(c, "debug-" + std::to_string(i), "n" + std::to_string(i)).status, 200);
  const std::int64_t beforeNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();

  ASSERT_TRUE(waitFor([] { return records().size() >= 20; })) << records().size();
  const json all = records();
  // Exactly 20: a record that was shipped twice would show up here.
  ASSERT_EQ(all.size(), 20u);

  // Searching the whole text also finds a credential in a field that has no check of its own
  // below, such as api_path.
  const std::string body = all.dump();
  EXPECT_EQ(body.find(kQueryToken), std::string::npos) << body;
  EXPECT_EQ(body.find(kSecretWord), std::string::npos) << body;
  EXPECT_EQ(body.find(kReplyToken), std::string::npos) << body;

  // Listed in the order in which the encoder writes them; the order check at the end of the test
  // walks this list.
  const std::vector<std::string> keys{"traceparent", "prev_span", "environ",   "svcname",    "svcaddr",
                                      "http_method", "http_route", "api_path", "cli_addr",   "user_agent",
                                      "indexes",     "props",      "args",     "reply",      "start_nano",
                                      "spent_nano",  "logged_nano"};
  const std::regex tp("^00-[0-9a-f]{32}-[0-9a-f]{16}-01$");
  for (int i = 0; i < 20; ++i) {
    auto found = recordsOf("debug-" + std::to_string(i));
    ASSERT_EQ(found.size(), 1u) << i;
    const json& r = found[0];
    SCOPED_TRACE(r.dump());
    EXPECT_TRUE(std::regex_match(r["traceparent"].get<std::string>(), tp));
    // The call brought no Traceparent header, so there is no parent span.
    EXPECT_EQ(r["prev_span"], "");
    EXPECT_EQ(r["environ"], "staging");
    EXPECT_EQ(r["svcname"], "svc-test");
    EXPECT_EQ(r["svcaddr"], "host-a");
    EXPECT_EQ(r["http_method"], "GET");
    EXPECT_EQ(r["http_route"], "/api/echo");
    EXPECT_EQ(r["api_path"], "/api/echo");
    // Only the address is compared, because the client's port differs from run to run.
    EXPECT_EQ(r["cli_addr"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(r["indexes"], json({{"dev", "d1"}}));
    EXPECT_EQ(r["props"], json({{"seq", "7"}}));
    json args = json::parse(r["args"].get<std::string>());
    // Argument values are arrays, yet a masked one is a plain string: masking replaces the whole
    // value under the name, array included.
    EXPECT_EQ(args["name"], json::array({"n" + std::to_string(i)}));
    EXPECT_EQ(args["t"], "***");
    EXPECT_EQ(args["word"], "***");
    // The reply is JSON text inside a JSON string, so it takes a second parse to reach its fields.
    json reply = json::parse(r["reply"].get<std::string>());
    EXPECT_EQ(reply["code"], 200);
    EXPECT_EQ(reply["data"]["token"], "***");
    EXPECT_EQ(reply["data"]["html"], "<b>&");
    EXPECT_GE(r["start_nano"].get<std::int64_t>(), beforeNanos);
    EXPECT_GE(r["spent_nano"].get<std::int64_t>(), 0);
    // Start plus spent is the call's end time, and the record is stamped when it is captured,
    // after that end.
    EXPECT_GE(r["logged_nano"].get<std::int64_t>(),
              r["start_nano"].get<std::int64_t>() + r["spent_nano"].get<std::int64_t>());
  }
  // The collector keeps the keys as sent; their order is the record's.
  auto raw = collector("GET", "/debug/records").body;
  // The parsed form sorts object keys, so the order in which they were sent can only be seen in
  // the raw body.
  std::size_t at = raw.find("\"traceparent\"");
  ASSERT_NE(at, std::string::npos);
  for (const auto& k : keys) {
    std::size_t next = raw.find("\"" + k + "\"", at);
    EXPECT_NE(next, std::string::npos) << k;
    if (next != std::string::npos) at = next;
  }
}

TEST_F(ApiLogTest, CallerFlagsDecideAndUnsampledCallsGoToTheDebugLog) {
  // Filters and debug both say "sample"; a caller's flags 00 still win.
  ApiLog log(config({{"path", "*", 1, false}}));
  ASSERT_TRUE(log.Start(logging(true), kService, 1));
  zep::testing::Client c(server_->Port());
  // Flags of 00 send the call down the hook's debug branch, which writes the record to the log and
  // never queues it.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(echo(c, "flags-00", "n", std::string(kParent) + "00").status, 200);
  ASSERT_EQ(echo(c, "flags-01", "n", std::string(kParent) + "01").status, 200);
  ASSERT_EQ(echo(c, "flags-none", "n").status, 200);

  ASSERT_TRUE(waitFor([] { return !recordsOf("flags-01").empty() && !recordsOf("flags-none").empty(); }));
  std::this_thread::sleep_for(1500ms);  // a straggling batch would have arrived by now
  EXPECT_TRUE(recordsOf("flags-00").empty());
  const json r = recordsOf("flags-01").at(0);
  EXPECT_EQ(r["prev_span"], "00f067aa0ba902b7");
  // The first 36 characters are the version, the 32-digit trace id and their dashes (3 + 32 + 1);
  // the span id after them is not compared.
  EXPECT_EQ(r["traceparent"].get<std::string>().substr(0, 36), std::string(kParent).substr(0, 36));
  EXPECT_EQ(recordsOf("flags-none").at(0)["prev_span"], "");

  // The unsampled calls were dumped to the debug log, one line of the indented JSON per record.
  const std::string logs = logText();
  EXPECT_NE(logs.find("flags-00"), std::string::npos);
  EXPECT_NE(logs.find("4bf92f3577b34da6a3ce929d0e0e4736"), std::string::npos);
  // The debug form is built by MakeCallRecord, which masks as well, so the token must be missing
  // here too.
  EXPECT_EQ(logs.find(kQueryToken), std::string::npos);
}

TEST_F(ApiLogTest, ThreeHundredCallsShipInBatchesOf128) {
  ApiLog log(config());
  ASSERT_TRUE(log.Start(logging(false), kService, 1));
  zep::testing::Client c(server_->Port());
  const auto start = std::chrono::steady_clock::now();
  // More calls than the queue's 256 places, so all of them fit only if the shipper empties the
  // queue on the way; it is woken once 128 are waiting.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(echo(c, "burst", "n").status, 200);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  ASSERT_TRUE(waitFor([] { return records().size() >= 300; })) << records().size();
  EXPECT_EQ(records().size(), 300u);
  const std::int64_t posts = submits();
  // 300 records at no more than 128 per batch need at least three posts: 128 + 128 + 44. If the
  // calls took 0.4 seconds, the upper bound below is 4 + 1 = 5.
  EXPECT_GE(posts, 3);
  // Two full batches and the rest on a tick; each second the calls took may add one partial batch.
  EXPECT_LE(posts, 4 + static_cast<std::int64_t>(std::ceil(took))) << took;
  EXPECT_EQ(log.Dropped(), 0u);
}

TEST_F(ApiLogTest, CollectorRefusalDropsTheBatchAndLogsItsMessage) {
  ASSERT_EQ(collector("POST", "/debug/fault?path=/api/submit&code=500&mesg=collector%20refused%20batch&times=1")
                .status,
            200);
  ApiLog log(config());
  ASSERT_TRUE(log.Start(logging(false), kService, 1));
  zep::testing::Client c(server_->Port());
  ASSERT_EQ(echo(c, "refused-1", "n").status, 200);
  // Waiting for the first post keeps the next call out of the refused batch. The refused post
  // counts as a request too.
  ASSERT_TRUE(waitFor([] { return submits() == 1; }));
  // Dropped() counts only records turned away by a full queue, so the loss of this batch is
  // checked through the log.
  ASSERT_TRUE(waitFor([] { return logText().find("collector refused batch") != std::string::npos; }));

  ASSERT_EQ(echo(c, "refused-2", "n").status, 200);
  ASSERT_TRUE(waitFor([] { return !recordsOf("refused-2").empty(); }));
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(recordsOf("refused-1").empty()) << "a refused batch was sent again";
  // One refused post and one accepted; a retry would make it three.
  EXPECT_EQ(submits(), 2);
}

TEST_F(ApiLogTest, StalledCollectorNeverHoldsRequests) {
  // The stall is longer than the 3-second send limit, so a stalled post ends by timeout and its
  // batch is given up.
  ASSERT_EQ(collector("POST", "/debug/fault?path=/api/submit&sleep=5").status, 200);
  ApiLog log(config());
  ASSERT_TRUE(log.Start(logging(false), kService, 1));
  zep::testing::Client c(server_->Port());
  // Far more records than the queue, the batch being filled and the senders can hold.
  std::chrono::duration<double> slowest{0};
  // Until a sender gives up, the senders hold at most 4 * 128 = 512 records, the shipper 127 + 256
  // = 383 and the queue 256: 1151 in all, so the rest of the 1500 must be dropped.
  for (int i = 0; i < 1500; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(echo(c, "stalled", "n").status, 200);
    slowest = std::max<std::chrono::duration<double>>(slowest, std::chrono::steady_clock::now() - t0);
  }
  // A request that waited for the collector would take its whole stall or the 3-second send limit.
  EXPECT_LT(slowest.count(), 2.0);
  EXPECT_GT(log.Dropped(), 0u);
  // The count is logged on the shipper's next tick, which may first wait for a sender to give up (3 s each).
  ASSERT_TRUE(waitFor([] { return logText().find("queue full") != std::string::npos; }, 20000ms)) << logText();
}

TEST_F(ApiLogTest, StoppedCollectorLosesBatchesAndLogsTheFailure) {
  // Nothing is expected to listen on a port that was just found free, so posts fail without a
  // collector being involved.
  ApiLog log(ApiLogConfig{"127.0.0.1:" + std::to_string(zep::testing::FreePort()), {}});
  ASSERT_TRUE(log.Start(logging(false), kService, 1));
  zep::testing::Client c(server_->Port());
  // Enough for full batches, which are shipped without waiting for the tick.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(echo(c, "stopped", "n").status, 200);
  ASSERT_TRUE(waitFor([] { return logText().find("/api/submit\": ") != std::string::npos; }, 4000ms));
}

TEST(ApiLogEncode, BatchEscapesHtmlAndTheDebugFormDoesNot) {
  CallRecord rec;
  rec.user_agent = "a<b>&c";
  rec.props = {{"seq", "1"}};
  // Two records, so that the comma between array elements is covered as well.
  const std::string batch = EncodeBatch({rec, rec});
  ASSERT_FALSE(batch.empty());
  EXPECT_EQ(batch.back(), '\n');
  // The JSON syntax itself uses none of these three characters, so one found anywhere was left
  // unescaped.
  EXPECT_EQ(batch.find_first_of("<>&"), std::string::npos) << batch;
  EXPECT_NE(batch.find("a\\u003cb\\u003e\\u0026c"), std::string::npos) << batch;
  json parsed = json::parse(batch);
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["user_agent"], "a<b>&c");
  // An empty list of pairs is still written as an object, not as null.
  EXPECT_EQ(parsed[0]["indexes"], json::object());

  // Quotes, backslashes, control characters and non-UTF-8 bytes still give valid JSON.
  struct Case {
    // The raw input, and the text expected after the batch has been encoded and parsed again.
    std::string in, out;
  };
  // Each byte that cannot start a valid character gives its own U+FFFD: the encoded surrogate ED
  // A0 80 gives three, and C3 before "(" gives one while the bracket is kept.
  const Case texts[] = {
      {"q\"b\\s", "q\"b\\s"},
      {std::string("c\x01\n\t", 4), std::string("c\x01\n\t", 4)},
      {"bad\xff\xc3(end", "bad\xef\xbf\xbd\xef\xbf\xbd(end"},
      {"ok \xc3\xa9 \xf0\x9f\x98\x80", "ok \xc3\xa9 \xf0\x9f\x98\x80"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.out);
    CallRecord odd;
    odd.user_agent = t.in;
    // Names and values are escaped separately, so the same text is tried in both places.
    odd.indexes = {{t.in, t.in}};
    // Parsing without exceptions lets broken JSON fail the array check below, with the case named
    // in the trace.
    json j = json::parse(EncodeBatch({odd}), nullptr, false);
    ASSERT_TRUE(j.is_array());
    EXPECT_EQ(j[0]["user_agent"], t.out);
    EXPECT_EQ(j[0]["indexes"][t.out], t.out);
  }

  // This goes through a different encoder from the batch, so the unescaped form needs its own
  // check.
  const std::string dump = EncodeCallRecord(rec, 4, false);
  EXPECT_NE(dump.find("\n    \"user_agent\": \"a<b>&c\""), std::string::npos) << dump;
}

TEST(ApiLogRecord, AttributesSplitByTheirFirstCharacter) {
  zep::TraceContext tc;
  // "9lives" starts with a digit and so counts as a property with its full name. The dot in the
  // last name takes two bytes in UTF-8, and both must go for "x" to remain.
  tc.Attrs = {{"#dev", "a"}, {"seq", "b"}, {"9lives", "c"}, {"@who", "d"}, {"·x", "e"}};
  CallRecord r = MakeCallRecord(tc);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The expected lists are in name order, not in the order given above: "9lives" comes before
  // "seq".
  EXPECT_EQ(r.indexes, (Pairs{{"dev", "a"}, {"who", "d"}, {"x", "e"}}));
  EXPECT_EQ(r.props, (Pairs{{"9lives", "c"}, {"seq", "b"}}));
  // No request: its fields stay empty.
  EXPECT_EQ(r.http_method, "");
  EXPECT_EQ(r.user_agent, "");
}

}  // namespace
}  // namespace vela
