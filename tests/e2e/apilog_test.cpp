// The API call log of the real service: a second tolva process on the stack's database and peers, its
// configuration extended with a collector (the devpeers stand-in on its own port) and sampling filters.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"
#include "base/testing/eventually.h"
#include "zep/testing/http_client.h"
#include "devpeers/testing/launch.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One collector and one extra service process serve the whole suite, so their pids and ports are
// static and shared by all tests. Records pile up in the collector: each test resets it, sends its
// calls to the service, then polls the collector, because a record may arrive well after the reply
// to its call.
class ApiLogE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Stack::Get()) return;
    dir_ = fs::temp_directory_path() / ("tolva_apilog_e2e_" + std::to_string(getpid()));
    fs::create_directories(dir_);

    // Port 0 lets the system choose a free port, which is read back from the announced url. The
    // collector must start first, since its port goes into the service's configuration.
    auto launched = devpeers::testing::Launch(DEVPEERS_BINARY, {"--apilog", "127.0.0.1:0", "--quiet"},
                                              (dir_ / "collector.err").string(), 1);
    collectorPid_ = launched.pid;
    ASSERT_GT(collectorPid_, 0);
    ASSERT_EQ(launched.urls.count("apilog"), 1u) << "the collector stand-in did not start";
    collectorPort_ = devpeers::testing::PortOf(launched.urls["apilog"]);

    // The stack's configuration plus the API log: calls whose user agent starts with e2e-ship are always
    // sampled, e2e-quiet never, the rest at the default rate.
    {
      // The enclosing block destroys the stream, which flushes the text to disk before the service
      // is started.
      std::ofstream conf(Stack::Get()->ConfigPath(), std::ios::app);
      conf << "api_log:\n  logger: 127.0.0.1:" << collectorPort_ << "\n  filter:\n"
           << "    - {subj: ua, expr: 'e2e-ship*', rate: 1}\n"
           << "    - {subj: UA, expr: 'e2e-quiet*', rate: 0}\n";
    }
    port_ = zep::testing::FreePort();
    servicePid_ = Stack::Get()->StartAnother((dir_ / "svc").string(), port_);
    // Probes are never sampled: one shipped late would land in the first test's records.
    const bool up =
        WaitUntilAnswering(port_, servicePid_, 10s, {.headers = {{"User-Agent", "e2e-quiet-probe"}}});
    ASSERT_TRUE(up) << "the service with the API log did not start";
  }

  static void TearDownTestSuite() {
    // A pid of 0 means the service was never started.
    if (servicePid_ > 0) Stack::Stop(servicePid_);
    devpeers::testing::Stop(collectorPid_);
    // After a failure the directory stays, with the collector's error output in it. The path is
    // empty if there was no stack.
    if (!dir_.empty() && !::testing::UnitTest::GetInstance()->Failed()) fs::remove_all(dir_);
  }

  void SetUp() override {
    E2E_REQUIRE_STACK();
    zep::testing::Client c(collectorPort_);
    ASSERT_EQ(c.Do("POST", "/debug/reset").status, 200);
  }

  // The form is sent as given, so the caller must have it URL-encoded already.
  static zep::testing::Response call(const std::string& method, const std::string& target, const std::string& ua,
                                     const std::string& form = "") {
    zep::testing::Client c(port_);
    std::vector<std::pair<std::string, std::string>> h{{"User-Agent", ua}};
    if (!form.empty()) h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return c.Do(method, target, h, form);
  }

  static json records() {
    zep::testing::Client c(collectorPort_);
    // With exceptions off, a bad body parses to a discarded value, which is no object; the result
    // is then an empty array and a poll simply tries again.
    json j = json::parse(c.Do("GET", "/debug/records").body, nullptr, false);
    return j.is_object() ? j["data"] : json::array();
  }
  static std::vector<json> recordsOf(const std::string& ua) {
    std::vector<json> out;
    for (const auto& r : records()) {
      // The match is exact: asking for "e2e-quiet" does not return records of "e2e-quiet-probe".
      if (r.value("user_agent", "") == ua) out.push_back(r);
    }
    return out;
  }
  template <typename F>
  static bool waitFor(F cond, std::chrono::milliseconds limit = 6000ms) {
    return base::testing::Eventually(cond, limit, 50ms);
  }

  static inline fs::path dir_;
  static inline int collectorPid_ = 0;
  static inline int servicePid_ = 0;
  static inline unsigned short collectorPort_ = 0;
  static inline unsigned short port_ = 0;
};

TEST_F(ApiLogE2E, SampledCallsReachTheCollectorWithoutTheirCredentials) {
  ASSERT_EQ(call("GET", "/api/version", "e2e-ship-version").status, 200);
  ASSERT_EQ(call("GET", std::string("/api/ui/rights?t=") + kAdminToken, "e2e-ship-rights").status, 200);
  // Login involves two secrets, the password in the request and the session token in the reply.
  auto login = call("POST", "/api/um/login", "e2e-ship-login", "login=admin&password=admin-pass");
  ASSERT_EQ(login.status, 200);
  json loginReply = json::parse(login.body, nullptr, false);
  ASSERT_EQ(loginReply.value("code", 0), 200) << login.body;
  const std::string sessionToken = loginReply["data"].value("token", "");
  ASSERT_FALSE(sessionToken.empty()) << login.body;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(call("GET", "/api/version", "e2e-quiet").status, 200);

  // Waiting for at least three lets a surplus record through to the exact count below, where it is
  // reported with the records.
  ASSERT_TRUE(waitFor([] { return recordsOf("e2e-ship-login").size() == 1 && records().size() >= 3; }));
  std::this_thread::sleep_for(1200ms);  // a later batch would carry the quiet calls
  const json all = records();
  EXPECT_EQ(all.size(), 3u) << all.dump(2);
  EXPECT_TRUE(recordsOf("e2e-quiet").empty());

  const json version = recordsOf("e2e-ship-version").at(0);
  EXPECT_EQ(version["svcname"], "tolva");
  EXPECT_EQ(version["http_route"], "/api/version");
  EXPECT_EQ(version["http_method"], "GET");
  // The reply and args fields are strings that hold JSON themselves, hence the second parse.
  EXPECT_EQ(json::parse(version["reply"].get<std::string>())["code"], 200);

  const json rights = recordsOf("e2e-ship-rights").at(0);
  EXPECT_EQ(json::parse(rights["args"].get<std::string>())["t"], "***");

  // Searching the dump of whole records finds a secret in any field, not just in args.
  const std::string text = all.dump();
  for (const std::string& secret : {std::string(kAdminToken), std::string("admin-pass"), sessionToken}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " shipped: " << text;
  }
}

TEST_F(ApiLogE2E, CallerFlagsOverrideTheFilters) {
  // The last two digits of a traceparent are its flags: 01 marks the call as sampled, 00 as not.
  // Here 00 must beat the rate of 1, and 01 the rate of 0.
  const std::string parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-";
  zep::testing::Client c(port_);
  ASSERT_EQ(c.Do("GET", "/api/version", {{"User-Agent", "e2e-ship-00"}, {"Traceparent", parent + "00"}}).status, 200);
  ASSERT_EQ(c.Do("GET", "/api/version", {{"User-Agent", "e2e-quiet-01"}, {"Traceparent", parent + "01"}}).status,
            200);
  ASSERT_TRUE(waitFor([] { return !recordsOf("e2e-quiet-01").empty(); }));
  // An absent record can't be polled for, so this allows time for a late one.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(recordsOf("e2e-ship-00").empty());
  const json r = recordsOf("e2e-quiet-01").at(0);
  EXPECT_EQ(r["prev_span"], "b7ad6b7169203331");
  // rfind from position 0 is a prefix test: the trace id must be kept, while the span after it is
  // left open.
  EXPECT_EQ(r["traceparent"].get<std::string>().rfind("00-0af7651916cd43dd8448eb211c80319c-", 0), 0u);
}

}  // namespace
}  // namespace e2e

// The environment is set up before any suite, so Stack::Get() can be used in SetUpTestSuite.
// GoogleTest owns and deletes it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new e2e::Stack());
  return RUN_ALL_TESTS();
}
