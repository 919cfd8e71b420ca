// What operators rely on, against the real binary: the probes (readiness follows the database), the metrics
// page (counts requests, refuses untrusted clients) and the stop on SIGTERM (requests in flight finish, no new
// connection is taken, the log is written out, status 0; a second signal ends the process at once).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "../faults/proxied_stack.h"
#include "fw_support.h"
#include "harness.h"
#include "sqo/testing/test_db.h"
#include "zep/asio.h"
#include "zep/testing/http_client.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sits between the service and the database server. It is owned by main, set before the tests run,
// and null when no server is configured.
faults::FreezableProxy* gProxy = nullptr;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

zep::testing::Response get(unsigned short port, const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return zep::testing::Client(port).Do("GET", path, headers);
}

// Every sample line of a metrics page, "name{labels}" -> value; a line that does not parse fails the test.
std::map<std::string, double> parseMetrics(const std::string& page) {
  std::map<std::string, double> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space, since label values may contain spaces themselves. A line such as
    // "worker_pool_threads 8" gives that name with the value 8.
    auto sp = line.rfind(' ');
    EXPECT_NE(sp, std::string::npos) << line;
    // EXPECT_NE only records the failure, so the line still has to be skipped here.
    if (sp == std::string::npos) continue;
    try {
      out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
    } catch (const std::exception&) {
      ADD_FAILURE() << "bad sample: " << line;
    }
  }
  return out;
}

// Makes a bare TCP connection and sends nothing. Any error counts as refused, and the socket
// closes on return.
bool connects(unsigned short port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// A service process of the test's own, on the stack's database and peers, with extra configuration lines.
class Instance {
 public:
  Instance(const std::string& name, const std::string& extraYaml) {
    dir_ = fs::path(Stack::Get()->Dir()) / name;
    port_ = zep::testing::FreePort();
    pid_ = Stack::Get()->StartAnother(dir_.string(), port_, extraYaml);
    if (WaitUntilAnswering(port_, pid_, 60s, {.path = "/healthz"})) return;
    ADD_FAILURE() << "the instance did not start:\n" << slurp(dir_ / "tolva.err");
  }
  ~Instance() {
    if (pid_ > 0 && !exited()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  unsigned short Port() const { return port_; }
  void Signal(int sig) { kill(pid_, sig); }
  // Waits at most `limit` for the process to end; its wait status, or nothing when it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    // With a limit of 0 this is a plain check of the current state, which the test for the second
    // signal uses.
    const auto deadline = Clock::now() + limit;
    while (!exited() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Asked once more, as the process may have ended during the last sleep.
    if (!exited()) return std::nullopt;
    return status_;
  }
  // Every log file of the instance, concatenated.
  std::string Logs() const {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      // Takes only files that lie directly in a folder named "logs". The iterator gives no fixed
      // order, so the result suits searching but not comparing positions across files.
      if (e.is_regular_file() && e.path().parent_path().filename() == "logs") all += slurp(e.path());
    }
    return all;
  }
  std::string Errors() const { return slurp(dir_ / "tolva.err"); }

 private:
  // Reaps the process at most once and keeps its status. A later waitpid on the same id would
  // fail, so done_ answers from then on.
  bool exited() {
    if (done_) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      done_ = true;
      status_ = st;
    }
    return done_;
  }

  fs::path dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
  bool done_ = false;
  // Meaningful only once done_ is true. It is the raw wait status, to be read with WIFEXITED and
  // its relatives.
  int status_ = 0;
};

// The head and half the body of an activation query; the rest follows with finish().
struct HalfSentRequest {
  // Content-Length announces the whole body, but only its first 10 bytes, "sid=1001&s", are sent.
  // The service therefore has a request it cannot complete until finish() is called.
  explicit HalfSentRequest(unsigned short port) : client(port) {
    body = "sid=1001&secret=" + std::string(kSecretA) + "&sn=BS1-24A1-00001&operate=ask&netid=B%3An1";
    client.Send("POST /api/device/active HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10));
  }
  // Has to continue at the same offset of 10 as the constructor, or the body would not match the
  // announced length.
  zep::testing::Response finish() { return client.Raw(body.substr(10)); }
  zep::testing::Client client;
  std::string body;
};

using Probes = E2ETest;

TEST_F(Probes, ReadinessFollowsTheDatabaseLivenessDoesNot) {
  ASSERT_TRUE(gProxy);
  const unsigned short port = Stack::Get()->Port();
  auto h = get(port, "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "ok\n");
  auto r = get(port, "/readyz");
  EXPECT_EQ(r.status, 200) << r.body;

  gProxy->Freeze();
  const auto t = Clock::now();
  r = get(port, "/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body.rfind("database: ", 0), 0u) << r.body;
  EXPECT_LT(Clock::now() - t, 10s) << "the probe waited for the frozen database";
  EXPECT_EQ(get(port, "/healthz").status, 200);
  gProxy->Thaw();

  // A database that refuses: the answer names no address; the log has the driver's text.
  gProxy->Cut();
  r = get(port, "/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "database: ping failed\n");
  EXPECT_TRUE(fw::waitFor([] { return fw::logs(fw::serviceFolder() / "logs").find("the database ping failed") != std::string::npos; },
                          5s));
  gProxy->Restore();

  int status = 0;
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline && status != 200;) {
    status = get(port, "/readyz").status;
    if (status != 200) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(status, 200) << "readiness did not come back with the database";
}

TEST_F(Probes, TheCatalogueListsProbesAndMetrics) {
  Answer a = Call("GET", "/api");
  ASSERT_EQ(a.status, 200);
  for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
    // The quotes are part of the search, so a longer path that merely contains the probe's name
    // does not count.
    EXPECT_NE(a.raw.find(std::string("\"") + path + "\""), std::string::npos) << path;
  }
}

using Metrics = E2ETest;

TEST_F(Metrics, CountsRequestsByRouteMethodAndCode) {
  const unsigned short port = Stack::Get()->Port();
  const std::string ok = "http_requests_total{route=\"/api/version\",method=\"GET\",code=\"200\"}";
  const std::string refused = "http_requests_total{route=\"/api/version\",method=\"DELETE\",code=\"405\"}";
  auto before = get(port, "/metrics");
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // Other tests use the same service process, so counters are compared as differences between two
  // pages, not as absolute values.
  auto m0 = parseMetrics(before.body);

  for (int i = 0; i < 3; ++i) ASSERT_EQ(get(port, "/api/version").status, 200);
  ASSERT_EQ(zep::testing::Client(port).Do("DELETE", "/api/version").status, 405);
  auto m1 = parseMetrics(get(port, "/metrics").body);
  // Indexing a missing series gives 0, so a counter that first appears on the second page still
  // yields the right difference.
  EXPECT_EQ(m1[ok] - m0[ok], 3);
  EXPECT_EQ(m1[refused] - m0[refused], 1);
  const std::string count = "http_request_duration_seconds_count{route=\"/api/version\"}";
  // The duration series has no method or code label, so the three GETs and the one refused DELETE
  // add up to 4.
  EXPECT_EQ(m1[count] - m0[count], 4);
  // Histogram buckets are cumulative, so the +Inf bucket holds every observation and has to equal
  // the count.
  EXPECT_EQ(m1["http_request_duration_seconds_bucket{route=\"/api/version\",le=\"+Inf\"}"], m1[count]);
  // The other sources are there: database pool, handler pool, uploads, firmware, API log.
  for (const char* name : {"db_pool_open_connections", "db_pool_idle_connections", "db_pool_waits_total",
                           "worker_pool_queued", "worker_pool_running_threads", "upload_bytes_total",
                           "upload_merges_total", "firmware_sync_passes_total", "apilog_records_dropped_total"}) {
    EXPECT_TRUE(m1.count(name)) << name;
  }
  EXPECT_GT(m1["worker_pool_threads"], 0);
  EXPECT_GT(m1["db_pool_open_connections"], 0);
}

TEST_F(Metrics, OnlyTrustedNetworksMayRead) {
  // Behind a proxy on loopback the forwarded client is the one that counts.
  const unsigned short port = Stack::Get()->Port();
  EXPECT_EQ(get(port, "/metrics", {{"X-Forwarded-For", "203.0.113.7"}}).status, 403);
  // A proxy that appends puts the caller's own text first: the right-most untrusted entry is the client.
  EXPECT_EQ(get(port, "/metrics", {{"X-Forwarded-For", "127.0.0.1, 8.8.8.8"}}).status, 403);
  EXPECT_EQ(get(port, "/metrics", {{"X-Forwarded-For", "8.8.8.8, 127.0.0.1"}}).status, 403);
  Instance withCidr("cidr", "cidr: ['203.0.113.0/24']\n");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(get(withCidr.Port(), "/metrics", {{"X-Forwarded-For", "203.0.113.7"}}).status, 200);
  EXPECT_EQ(get(withCidr.Port(), "/metrics", {{"X-Forwarded-For", "198.51.100.7"}}).status, 403);
  EXPECT_EQ(get(withCidr.Port(), "/metrics", {{"X-Forwarded-For", "203.0.113.7, 198.51.100.7"}}).status, 403);
  EXPECT_EQ(get(withCidr.Port(), "/metrics", {{"X-Forwarded-For", "198.51.100.7, 203.0.113.7"}}).status, 403);
  EXPECT_EQ(get(withCidr.Port(), "/metrics", {{"X-Forwarded-For", "203.0.113.9, 203.0.113.7"}}).status, 200);
  EXPECT_EQ(get(withCidr.Port(), "/metrics").status, 200);
}

using Shutdown = E2ETest;

// Behind a balancer that probes readiness: once a stop begins, readiness answers 503 "draining" while the
// listener still takes the probes, and the listener closes only after the balancer had its answers.
TEST_F(Shutdown, ABalancerSeesTheInstanceUnreadyBeforeTheListenerCloses) {
  Instance svc("balanced", "");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(get(svc.Port(), "/readyz").status, 200) << "a balancer is watching";
  svc.Signal(SIGTERM);
  int draining = 0;
  std::string refused;
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline && draining < 3;) {
    try {
      auto r = get(svc.Port(), "/readyz");
      if (r.status == 503) {
        EXPECT_EQ(r.body, "draining\n");
        ++draining;
      }
    } catch (const std::exception& e) {
      refused = e.what();
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(draining, 3) << "the probe was refused before it saw the drain: " << refused;
  auto status = svc.WaitExit(30s);
  ASSERT_TRUE(status) << "still running after the balancer saw it unready";
  ASSERT_TRUE(WIFEXITED(*status)) << svc.Errors();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << svc.Errors();
}

TEST_F(Shutdown, SigtermLetsTheRequestInFlightFinishAndExitsCleanly) {
  Instance svc("drain", "");
  // Ends the test if the instance did not start, since the steps below would only fail in less
  // clear ways.
  ASSERT_FALSE(HasFailure());
  HalfSentRequest inFlight(svc.Port());
  std::this_thread::sleep_for(300ms);  // the head has been read
  svc.Signal(SIGTERM);
  // Gives the service time to close its listener. The half-sent request keeps the process alive
  // meanwhile, so the failed connection shows a closed listener and not a finished process.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(connects(svc.Port())) << "a new connection was taken after SIGTERM";
  auto answer = inFlight.finish();
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("\"code\": 200"), std::string::npos) << answer.body;
  auto status = svc.WaitExit(15s);
  ASSERT_TRUE(status) << "still running after the request finished";
  // Checked before WEXITSTATUS, which has a meaning only for a process that exited by itself.
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << svc.Errors();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << svc.Errors();
  // The last record, written just before the end, reached the file.
  const std::string logs = svc.Logs();
  EXPECT_NE(logs.find("stop signal received; draining"), std::string::npos);
  // On failure only the last 2000 characters are printed, where the missing record would be
  // expected.
  EXPECT_NE(logs.find(": stopped\n"), std::string::npos) << logs.substr(logs.size() > 2000 ? logs.size() - 2000 : 0);
}

TEST_F(Shutdown, ASecondSignalEndsTheProcessAtOnce) {
  Instance svc("second", "");
  ASSERT_FALSE(HasFailure());
  HalfSentRequest inFlight(svc.Port());  // keeps the drain waiting
  std::this_thread::sleep_for(300ms);
  svc.Signal(SIGTERM);
  std::this_thread::sleep_for(500ms);
  // The request is still incomplete, so the process has to be running here. Otherwise the second
  // signal would prove nothing.
  ASSERT_FALSE(svc.WaitExit(0ms)) << "the first signal did not wait for the request in flight";
  // A different signal from the first, so the termination signal checked below shows which of the
  // two ended the process.
  svc.Signal(SIGINT);
  auto status = svc.WaitExit(3s);
  ASSERT_TRUE(status) << "a second signal did not end the process";
  // The process has to die from the signal itself. An ordinary exit, even with status 0, fails
  // here.
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGINT);
}

}  // namespace

int main(int argc, char** argv) {
  return faults::RunBehindProxy(argc, argv, gProxy);
}
