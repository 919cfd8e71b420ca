/*
 * Exercises the outbound calls against real sockets on loopback. LoopPeer is a full server for
 * envelope answers, RawPeer sends scripted bytes for the cases where connections and framing
 * matter, and FloodPeer offers far more than a call may read. The tests tell the plain way from
 * the libcurl way by what the peer saw: its connection count and the request heads. Debug mode,
 * peer limits, the CA file and the recorded version are process-wide, so tests that depend on one
 * set it, and the first three are put back afterwards.
 */
#include "vela/request.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "vela/transport.h"
#include "vela/front.h"
#include "vela/testing/flood_peer.h"
#include "zep/asio.h"
#include "zep/metrics.h"
#include "zep/server.h"
#include "act/testing/log_capture.h"
#include "base/testing/raw_peer.h"

namespace vela {
namespace {

using zep::Json;

// A peer on loopback: /echo answers the envelope with what it received; the others answer as their names say.
class LoopPeer {
 public:
  explicit LoopPeer(zep::ServerOptions o = {}) {
    if (o.host.empty()) o.host = "127.0.0.1";
    // Calls held at /hold block inside their handler, so there have to be more workers than held
    // calls for /echo to keep answering beside them.
    o.workers = 8;
    server_ =
        std::make_unique<zep::Server>(o, [this](zep::ResponseWriter& w, zep::Request& r) { serve(w, r); });
  }
  ~LoopPeer() {
    // Has to come before Stop: a handler still waiting at /hold could not finish otherwise.
    Release();
    server_->Stop();
  }
  void Start() { server_->Start(); }
  // Reads the port from the server, so a peer that lets the system choose one has to be started
  // before this is asked.
  std::string Base() const {
    return std::string(server_->Tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->Port());
  }
  // Lets the requests held at /hold answer.
  void Release() {
    std::lock_guard lock(mu_);
    // Stays true, so every later request to /hold answers at once. A peer that has been released
    // cannot hold a second group of calls.
    released_ = true;
    cv_.notify_all();
  }
  // Waits until n requests have come to /hold (a minute at most); false when they did not.
  bool WaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return held_ >= n; });
  }

 private:
  static void json(zep::ResponseWriter& w, const Json& body, int status = 200) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body.dump());
  }

  void serve(zep::ResponseWriter& w, zep::Request& r) {
    // The data repeats what arrived, which lets a test check the request as the peer saw it and
    // not as it was built.
    if (r.path == "/echo") {
      json(w, {{"code", 200},
               {"mesg", "ok"},
               {"data",
                {{"method", r.method},
                 {"target", r.target},
                 {"body", r.body},
                 {"type", r.headers.Get("Content-Type")},
                 {"agent", r.headers.Get("User-Agent")},
                 {"host", r.headers.Get("Host")}}}});
    } else if (r.path == "/refuse") {
      json(w, {{"code", 401}, {"mesg", "token expired"}, {"data", {{"hint", "login again"}}}});
    } else if (r.path == "/bad-gateway") {
      w.WriteHeader(502);
      w.Write("upstream down");
    } else if (r.path == "/not-json") {
      w.Write("<html>");
    } else if (r.path == "/no-data") {
      json(w, {{"code", 200}, {"mesg", "ok"}});
    } else if (r.path == "/hold") {
      std::unique_lock lock(mu_);
      // Counts arrivals and is not lowered again, so WaitHeld asks how many have ever come. The
      // notification wakes it while this handler goes on waiting on the same condition variable.
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      json(w, {{"code", 200}, {"data", "late"}});
    } else {
      w.WriteHeader(404);
    }
  }

  std::unique_ptr<zep::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int held_ = 0;
};

// A port nothing listens on: bound once, then closed.
std::string closedBase() {
  zep::ServerOptions o;
  o.host = "127.0.0.1";
  zep::Server s(o, [](zep::ResponseWriter&, zep::Request&) {});
  s.Listen();
  // The server is destroyed on return, which frees the port. The address is well formed but a
  // connection to it should be refused.
  return "http://127.0.0.1:" + std::to_string(s.Port());
}

TEST(MakeRequest, MethodsQueriesAndBodies) {
  struct Case {
    const char* method;
    const char* url;
    Params params;
    const char* wantUrl;
    const char* wantBody;
    // Null when the request must be built; otherwise the start of the expected message. The other
    // two expected texts are null in that case and are not read.
    const char* wantError;
  };
  const Case kCases[] = {
      {"GET", "http://h/p?x=9&a=2", {{"a", {"1"}}}, "http://h/p?a=1", "", nullptr},
      {"DELETE", "http://h/p?x=9", {{"a", {"1"}}}, "http://h/p?a=1", "", nullptr},
      {"GET", "http://h/p?x=9", {}, "http://h/p", "", nullptr},
      {"POST", "http://h/p?x=9", {{"b", {"2"}}, {"a", {"1"}}}, "http://h/p?x=9", "a=1&b=2", nullptr},
      {"POST",
       "http://h/p",
       {{"q", {"a b", "\xc3\xbc&=+"}}, {"Z", {"~-._"}}},
       "http://h/p",
       "Z=~-._&q=a+b&q=%C3%BC%26%3D%2B",
       nullptr},
      {"PUT", "http://h/p", {}, nullptr, nullptr, "method 'PUT' not supported"},
      {"get", "http://h/p", {}, nullptr, nullptr, "method 'get' not supported"},
      {"GET", "http://[::1/p", {}, nullptr, nullptr, "parse \"http://[::1/p\": "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    try {
      HttpRequest req = MakeRequest(c.method, c.url, c.params);
      // Reaching this line means nothing was raised, so a case that expects an error fails here.
      ASSERT_EQ(c.wantError, nullptr) << "no error";
      EXPECT_EQ(req.method, c.method);
      EXPECT_EQ(req.url, c.wantUrl);
      EXPECT_EQ(req.body, c.wantBody);
    } catch (const act::Error& e) {
      ASSERT_NE(c.wantError, nullptr) << e.what();
      // Only the start is compared, because the URL parser's own words follow the colon.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.wantError)) << e.what();
    }
  }
}

TEST(MakeRequest, AgentAndContentType) {
  // The recorded version is process-wide: setting "12" and "abc1234" makes the header end in
  // V12.abc1234.
  SysVer("12", "abc1234");
  for (const char* method : {"GET", "POST"}) {
    HttpRequest req = MakeRequest(method, "http://h/p", {{"a", {"1"}}});
    // the test binary's own base name, then the recorded core version
    EXPECT_EQ(req.header.Get("User-Agent"), "vela_test V12.abc1234") << method;
    EXPECT_EQ(req.header.Get("Content-Type"), "application/x-www-form-urlencoded") << method;
  }
}

// One peer serves the whole suite, which saves a server start per test. Its state carries over:
// TimeLimit releases /hold, so tests after it in the suite cannot rely on being held there.
class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new LoopPeer();
    peer_->Start();
  }
  static void TearDownTestSuite() { delete peer_; }
  static LoopPeer* peer_;
};
LoopPeer* PeerTest::peer_ = nullptr;

TEST_F(PeerTest, WhatThePeerReceives) {
  SysVer("7", "cafe");
  struct Case {
    const char* method;
    const char* query;
    const char* target;
    const char* body;
  };
  constexpr Case kCases[] = {
      {"GET", "?x=9&y=8", "/echo?a=1&b=2", ""},
      {"DELETE", "?x=9", "/echo?a=1&b=2", ""},
      {"POST", "?x=9", "/echo?x=9", "a=1&b=2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    // The form is given with b first and must go out as a=1&b=2. The query written in the URL is
    // replaced for GET and DELETE but stays for POST.
    auto req = MakeRequest(c.method, peer_->Base() + "/echo" + c.query, {{"b", {"2"}}, {"a", {"1"}}});
    Json got;
    auto rep = ExecHapRequest(req, got);
    ASSERT_FALSE(rep) << rep->Mesg();
    EXPECT_EQ(got["method"], c.method);
    EXPECT_EQ(got["target"], c.target);
    EXPECT_EQ(got["body"], c.body);
    EXPECT_EQ(got["type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(got["agent"], "vela_test V7.cafe");
  }
}

// Calls of one thread share a transfer handle: each must go out with its own method and body, never with
// what an earlier call left set.
TEST_F(PeerTest, EachCallSendsItsOwnMethodAndBodyOnTheThreadsHandle) {
  struct Step {
    const char* method;
    const char* body;
  };
  // The order matters: requests without a body follow ones with a body, and a GET follows the
  // HEAD, so a method, a body or a no-body setting left on the handle would show in the next step.
  // The last POST has an empty body and must still go out as a POST.
  constexpr Step kSteps[] = {{"POST", "a=1"}, {"DELETE", ""}, {"HEAD", ""}, {"GET", ""},
                             {"POST", "b=2"}, {"GET", ""},    {"POST", ""}, {"DELETE", ""}};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.method);
    HttpRequest req;
    req.method = step.method;
    req.url = peer_->Base() + "/echo";
    req.body = step.body;
    HttpResponse got;
    auto err = ExecHttpRequest(req, [&got](const HttpRequest&, const HttpResponse& r) { got = r; });
    ASSERT_FALSE(err) << err->message();
    ASSERT_EQ(got.status, 200);
    // An answer to HEAD has no body, so there is no echo to read; the status has been checked
    // above.
    if (std::string_view(step.method) == "HEAD") {
      EXPECT_EQ(got.body, "");
      continue;
    }
    Json seen = Json::parse(got.body)["data"];
    EXPECT_EQ(seen["method"], step.method);
    EXPECT_EQ(seen["body"], step.body);
  }
}

// A peer speaking raw HTTP from a script: each request head (up to its blank line) goes to the answer
// function, which gives the bytes to send and whether to close the connection after them.
class RawPeer : public base::testing::RawPeer {
 public:
  using Script = std::function<std::string(const std::string& head, bool& close)>;
  explicit RawPeer(Script answer)
      : base::testing::RawPeer([answer = std::move(answer)](const std::string& head, int fd) {
          bool close = false;
          const std::string out = answer(head, close);
          // The return value says whether the connection goes on. It ends when the script asked
          // for that or when the bytes could not be sent.
          return Send(fd, out) && !close;
        }) {}
};

// Folds a failure into the returned text as "error: ...", so that a test can compare one string
// for both outcomes.
std::string getBody(const std::string& url, std::string* statusText = nullptr, const Params& query = {}) {
  HttpRequest req = MakeRequest("GET", url, query);
  std::string body;
  auto err = ExecHttpRequest(req, [&](const HttpRequest&, const HttpResponse& r) {
    body = r.body;
    if (statusText) *statusText = r.statusText;
  });
  if (err) return "error: " + err->message();
  return body;
}

// A raw peer answering "ok" with a bare status line ("HTTP/1.1 200") to every request, keeping their heads.
struct RecordingPeer {
  // The mutex and the list are declared before the peer, so they are built before its handler can
  // run and destroyed after the peer is gone.
  std::mutex mu;
  std::vector<std::string> heads;
  RawPeer peer{[this](const std::string& head, bool&) {
    std::lock_guard lock(mu);
    heads.push_back(head);
    return "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok";
  }};
  std::vector<std::string> Heads() {
    // Returns a copy made under the lock, since the peer may still be adding heads from its own
    // thread.
    std::lock_guard lock(mu);
    return heads;
  }
};

TEST(PeerConnections, PlainAnswersReuseOneKeptConnection) {
  RecordingPeer rec;
  RawPeer& peer = rec.peer;
  std::string status;
  // All three calls run on this thread and so share its one kept connection. The changing query
  // shows that each request was really sent.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(getBody(peer.Base() + "/x", &status, {{"i", {std::to_string(i)}}}), "ok");
  EXPECT_EQ(status, "200 OK");  // a status line without a reason gets the standard one
  EXPECT_EQ(peer.Connections(), 1);
  const auto heads = rec.Heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(heads[2].starts_with("GET /x?i=2 HTTP/1.1\r\nHost: 127.0.0.1:")) << heads[2];
  EXPECT_NE(heads[2].find("\r\nUser-Agent: "), std::string::npos) << heads[2];
  // The plain path asks for no content coding (the general one offers several).
  EXPECT_EQ(heads[2].find("Accept-Encoding"), std::string::npos) << heads[2];
}

TEST(PeerConnections, APeerGivenByNameGoesTheGeneralWay) {
  // A name is looked up by libcurl, whose resolver keeps to the call's limit; the thread's kept connection to
  // a peer given by address stays open meanwhile.
  RecordingPeer rec;
  RawPeer& peer = rec.peer;
  std::string named = peer.Base();
  // Replaces the nine characters of the address and keeps the port, so both URLs lead to the same
  // listener and only the spelling differs.
  named.replace(named.find("127.0.0.1"), 9, "localhost");
  EXPECT_EQ(getBody(peer.Base() + "/a"), "ok");
  EXPECT_EQ(getBody(named + "/b"), "ok");
  EXPECT_EQ(getBody(peer.Base() + "/c"), "ok");
  // One connection carries /a and /c, the other belongs to libcurl and carries /b. A third would
  // mean that the call by name had closed the kept one.
  EXPECT_EQ(peer.Connections(), 2);
  const auto heads = rec.Heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(heads[1].starts_with("GET /b ")) << heads[1];
  // Accept-Encoding works as the mark of the way taken: libcurl adds it here, the plain way does
  // not.
  EXPECT_NE(heads[1].find("Accept-Encoding"), std::string::npos) << heads[1];
  EXPECT_EQ(heads[2].find("Accept-Encoding"), std::string::npos) << heads[2];
}

TEST(PeerConnections, AKeptConnectionThePeerClosedIsReplaced) {
  // The peer closes every connection after one answer, without saying so.
  RawPeer peer([](const std::string&, bool& close) {
    close = true;
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(getBody(peer.Base() + "/x"), "ok");
    // Gives the close time to arrive, so the next call really meets a dead connection. That call
    // fails before any answer byte and is sent once more on a new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the close reaches the client first
  }
  // Three connections for three answers: the resend has to open a new connection, and nothing more
  // than that.
  EXPECT_EQ(peer.Connections(), 3);
}

// The asynchronous plain GET on a context of its own, run here until the call is done.
std::shared_ptr<const ReceivedAnswer> asyncGet(boost::asio::io_context& ioc, const std::string& url,
                                               const Params& query = {},
                                               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  HttpRequest req = MakeRequest("GET", url, query);
  req.timeout = limit;
  std::shared_ptr<const ReceivedAnswer> got;
  // Counted because the contract is one callback per call: none would leave a caller waiting, and
  // two would answer it twice.
  int calls = 0;
  AsyncPlainGet(ioc, req, [&](std::shared_ptr<const ReceivedAnswer> a) {
    got = std::move(a);
    ++calls;
  });
  // run() leaves the context stopped when it has no work left. Without the restart, the second
  // call on the same context would return without doing anything.
  ioc.restart();
  ioc.run();
  EXPECT_EQ(calls, 1);
  return got;
}

TEST(AsyncPlainGet, AnswersOverKeptConnectionsAndHandsThemToTheCall) {
  RecordingPeer rec;
  boost::asio::io_context ioc;
  for (int i = 0; i < 3; ++i) {
    auto a = asyncGet(ioc, rec.peer.Base() + "/x", {{"i", {std::to_string(i)}}});
    ASSERT_TRUE(a && a->resp);
    EXPECT_EQ(a->resp->status, 200);
    EXPECT_EQ(a->resp->body, "ok");
  }
  EXPECT_EQ(rec.peer.Connections(), 1);
  const auto heads = rec.Heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(heads[2].starts_with("GET /x?i=2 HTTP/1.1\r\nHost: 127.0.0.1:")) << heads[2];

  // The call takes the answer as if it had asked: the peer hears nothing more, the standard reason phrase is
  // supplied as for any answer.
  HttpRequest req = MakeRequest("GET", rec.peer.Base() + "/x");
  // This fetch is the fourth request the peer sees. The call that follows takes its answer from
  // here and must not add a fifth.
  req.received = asyncGet(ioc, rec.peer.Base() + "/x");
  std::string status, body;
  auto err = ExecHttpRequest(req, [&](const HttpRequest&, const HttpResponse& r) {
    status = r.statusText;
    body = r.body;
  });
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(status, "200 OK");
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(rec.Heads().size(), 4u);
}

// The server's I/O context has several threads: calls running at once on them all get their answers and share
// the kept connections, never more than were in use at once.
TEST(AsyncPlainGet, CallsOnSeveralThreadsShareTheKeptConnections) {
  RecordingPeer rec;
  boost::asio::io_context ioc;
  // Keeps the threads inside run() between rounds, when nothing is queued and it would otherwise
  // return.
  auto work = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  constexpr int kRounds = 40, kAtOnce = 8;
  std::atomic<int> answered{0};
  for (int round = 0; round < kRounds; ++round) {
    // A new latch for each round. Waiting on it keeps done and the loop's other locals alive until
    // all eight callbacks have counted down.
    std::latch done(kAtOnce);
    for (int i = 0; i < kAtOnce; ++i) {
      boost::asio::post(ioc, [&] {
        AsyncPlainGet(ioc, MakeRequest("GET", rec.peer.Base() + "/x"),
                      [&](std::shared_ptr<const ReceivedAnswer> a) {
                        // The answer is counted before the latch is lowered, so the total is
                        // complete once the last round has been waited for.
                        if (a && a->resp && a->resp->status == 200 && a->resp->body == "ok") ++answered;
                        done.count_down();
                      });
      });
    }
    done.wait();
  }
  work.reset();
  for (auto& t : threads) t.join();
  // Forty rounds of eight make 320 answers. The same number of heads below shows that no request
  // was sent twice.
  EXPECT_EQ(answered.load(), kRounds * kAtOnce);
  // A finished round leaves its connections free for the next, so the count should not pass the
  // eight calls that can be running together.
  EXPECT_LE(rec.peer.Connections(), kAtOnce);
  EXPECT_EQ(rec.Heads().size(), static_cast<std::size_t>(kRounds * kAtOnce));
}

TEST(AsyncPlainGet, LeavesWhatIsNotPlainToTheGeneralWay) {
  // The peer closes every connection after one answer, without saying so: the kept one is replaced.
  RawPeer closing([](const std::string&, bool& close) {
    close = true;
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  boost::asio::io_context ioc;
  for (int i = 0; i < 2; ++i) {
    auto a = asyncGet(ioc, closing.Base() + "/x");
    ASSERT_TRUE(a && a->resp) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the close reaches the client first
  }
  // The second call finds its kept connection closed by the peer and replaces it, so two answers
  // take two connections.
  EXPECT_EQ(closing.Connections(), 2);

  RawPeer chunked([](const std::string&, bool&) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n";
  });
  // A null result means the answer was left to the general way. That is different from a result
  // with a failure text, which settles the call.
  EXPECT_EQ(asyncGet(ioc, chunked.Base() + "/x"), nullptr);
  std::string named = chunked.Base();
  named.replace(named.find("127.0.0.1"), 9, "localhost");
  EXPECT_EQ(asyncGet(ioc, named + "/x"), nullptr);
  EXPECT_EQ(asyncGet(ioc, "http://127.0.0.1:1/x"), nullptr);  // refused
}

TEST(AsyncPlainGet, ATimeOutIsTheCallsFailureWordedAsTheBlockingCallWordsIt) {
  RawPeer slow([](const std::string&, bool&) {
    // The peer answers after 600 ms and the limit is 150 ms. Staying under 500 ms shows that the
    // limit ended the call and not the late answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  boost::asio::io_context ioc;
  const auto started = std::chrono::steady_clock::now();
  auto a = asyncGet(ioc, slow.Base() + "/x", {{"t", {"secret-token"}}}, std::chrono::milliseconds(150));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->resp);
  EXPECT_NE(a->failure.find("Operation timed out after "), std::string::npos) << a->failure;
  // The token is part of the URL quoted in the message, so this checks that the timeout text goes
  // through the masking.
  EXPECT_EQ(a->failure.find("secret-token"), std::string::npos) << a->failure;

  HttpRequest req = MakeRequest("GET", slow.Base() + "/x", {{"t", {"secret-token"}}});
  req.received = a;
  auto err = ExecHttpRequest(req);
  ASSERT_TRUE(err.has_value());
  // A received failure becomes the call's own, word for word, so whoever made the call cannot tell
  // which way it went.
  EXPECT_EQ(err->message(), a->failure);
}

TEST(PeerConnections, AnswersBeyondThePlainFormAreReadAsBefore) {
  struct Case {
    const char* name;
    std::string answer;
    bool close;
  };
  // Chunked framing and a body that ends with the connection are declined by the plain reader and
  // read by libcurl. The HTTP/1.0 and identity cases have a plain length and are accepted as they
  // are.
  const Case cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nok", true},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"identity coding", "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 2\r\n\r\nok",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&c](const std::string&, bool& close) {
      close = c.close;
      return c.answer;
    });
    EXPECT_EQ(getBody(peer.Base() + "/x"), "ok");
  }
  // A redirect is followed.
  RawPeer peer([](const std::string& head, bool&) {
    // The plain way declines the 302, and the general way asks /a again and follows it to /b.
    if (head.starts_with("GET /a "))
      return std::string("HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n");
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  EXPECT_EQ(getBody(peer.Base() + "/a"), "ok");
}

TEST_F(PeerTest, HapOutcomes) {
  struct Case {
    const char* name;
    std::string url;
    bool intoNumber;  // decode the data as an integer instead of JSON
    int code;
    std::string mesg;  // a prefix for failures whose text comes from a library
    bool traceData;    // a failure of the call here: its data is the call trace, in the debug form only
  };
  const Case kCases[] = {
      {"peer refusal passed on", peer_->Base() + "/refuse", false, 401, "token expired", false},
      {"bad status", peer_->Base() + "/bad-gateway", false, 500, "502 Bad Gateway", true},
      {"no status 200", peer_->Base() + "/missing", false, 500, "404 Not Found", true},
      {"not JSON", peer_->Base() + "/not-json", false, 500, "[json.exception.parse_error", true},
      {"data of another type", peer_->Base() + "/echo", true, 500, "[json.exception.type_error", true},
      {"refused connection", closedBase() + "/echo?t=x", false, 500, "Get \"http://127.0.0.1:", true},
  };
  // Switches debug off again even when a fatal check leaves the test early.
  struct Restore {
    ~Restore() { zep::SetDebug(false); }
  } restore;
  for (bool debug : {false, true}) {
    zep::SetDebug(debug);
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (debug ? ", debug" : ""));
      std::int64_t number = 0;
      Json any;
      auto req = MakeRequest("GET", c.url);
      // Decoding into an integer makes the echoed object fail with a type error, which is how the
      // wrong-data case is produced from an ordinary answer.
      auto rep = c.intoNumber ? ExecHapRequest(req, number) : ExecHapRequest(req, any);
      ASSERT_TRUE(rep);
      EXPECT_EQ(rep->Code, c.code);
      // Compared as a prefix because the parser's text, the port and the connection error differ
      // from run to run or between library versions.
      EXPECT_TRUE(rep->Mesg().starts_with(c.mesg)) << rep->Mesg();
      if (c.traceData && !debug) {
        // Outside debug mode the trace must not be handed out, so the failure carries no data at
        // all.
        EXPECT_FALSE(rep->Data()) << rep->Data()->dump();
        continue;
      }
      ASSERT_TRUE(rep->Data());
      if (c.traceData) {
        ASSERT_TRUE(rep->Data()->is_array());
        ASSERT_FALSE(rep->Data()->empty());
        EXPECT_TRUE((*rep->Data())[0].is_string());
      } else {
        // The peer's own data is not a trace and is passed on in both modes.
        EXPECT_EQ(*rep->Data(), Json({{"hint", "login again"}}));
      }
    }
  }
}

TEST_F(PeerTest, MissingDataLeavesTheTargetAlone) {
  std::int64_t number = 42;
  // The decoder is not called when the envelope has no data, so the target keeps its 42 and the
  // call still counts as a success.
  auto rep = ExecHapRequest(MakeRequest("GET", peer_->Base() + "/no-data"), number);
  EXPECT_FALSE(rep);
  EXPECT_EQ(number, 42);
}

TEST_F(PeerTest, TimeLimit) {
  // The caller's own limit wins; without one the call gets the default.
  auto limitSeen = [](std::chrono::milliseconds set) {
    auto req = MakeRequest("GET", peer_->Base() + "/echo");
    req.timeout = set;
    std::chrono::milliseconds seen{-1};
    // Reads the limit from the request given to the handler, which is the one as sent, with the
    // default of nine seconds filled in for zero.
    auto err =
        ExecHttpRequest(req, [&](const HttpRequest& sent, const HttpResponse&) { seen = sent.timeout; });
    EXPECT_FALSE(err);
    return seen;
  };
  EXPECT_EQ(limitSeen(std::chrono::milliseconds(0)), std::chrono::seconds(9));
  EXPECT_EQ(limitSeen(std::chrono::milliseconds(1500)), std::chrono::milliseconds(1500));

  // A peer that does not answer within the limit.
  auto req = MakeRequest("GET", peer_->Base() + "/hold");
  req.timeout = std::chrono::milliseconds(200);
  auto rep = ExecHapRequest(req);
  // Done before the checks, so that the held handler is let go even when one of them ends the
  // test.
  peer_->Release();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Code, 500);
  EXPECT_NE(rep->Mesg().find("timed out"), std::string::npos) << rep->Mesg();
}

TEST_F(PeerTest, HandlerSeesStatusAndItsFailureIsReturned) {
  int status = 0;
  std::string text;
  auto err = ExecHttpRequest(MakeRequest("GET", peer_->Base() + "/bad-gateway"),
                             [&](const HttpRequest&, const HttpResponse& resp) {
                               status = resp.status;
                               text = resp.statusText;
                               // The handler's error must come back as the returned value and not
                               // be thrown through ExecHttpRequest.
                               throw act::Error("handler says no");
                             });
  EXPECT_EQ(status, 502);
  EXPECT_EQ(text, "502 Bad Gateway");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "handler says no");
}

TEST_F(PeerTest, ConcurrentCallsKeepTheirOwnAnswers) {
  constexpr int kThreads = 6, kCalls = 20;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // A value such as "3-17" belongs to one call alone, so an answer handed to the wrong
        // thread is noticed. The peer must echo it as n=3-17.
        std::string n = std::to_string(t) + "-" + std::to_string(i);
        Json got;
        auto rep = ExecHapRequest(MakeRequest("POST", peer_->Base() + "/echo", {{"n", {n}}}), got);
        if (rep || got["body"] != "n=" + n) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(PeerTest, SecretsStayOutOfLogsAndMessages) {
  act::testing::LogCapture log;
  auto req = MakeRequest("GET", "http://user:hunter2@" + closedBase().substr(7) + "/x",
                         {{"t", {"TOKEN-SECRET-1"}}, {"password", {"pw-secret-2"}}, {"sn", {"A1"}}});
  auto rep = ExecHapRequest(req);
  ASSERT_TRUE(rep);
  std::string all = rep->Mesg() + "\n" + log.Text();
  for (const char* secret : {"TOKEN-SECRET-1", "pw-secret-2", "hunter2"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
  }
  // The names appear in sorted order with the harmless sn still readable, which shows that masking
  // works value by value and does not drop the query.
  EXPECT_NE(rep->Mesg().find("password=***&sn=A1&t=***"), std::string::npos) << rep->Mesg();
}

TEST(MaskURL, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  // %74 is an encoded t: the name is decoded before it is judged but stays as written in the
  // output. A name without a value has nothing to mask, and neither the user name nor the fragment
  // is changed.
  constexpr Case kCases[] = {
      {"http://h/p?t=abc&sn=1", "http://h/p?t=***&sn=1"},
      {"http://h/p?sn=1&access_token=abc#t=frag", "http://h/p?sn=1&access_token=***#t=frag"},
      {"http://h/p?%74=abc&T=x&api_secret=s&name=n", "http://h/p?%74=***&T=***&api_secret=***&name=n"},
      {"https://u:pw@h:8/p", "https://u:***@h:8/p"},
      {"https://u@h/p?t", "https://u@h/p?t"},
      {"http://h/p", "http://h/p"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(MaskURL(c.in), c.out) << c.in;
  }
  EXPECT_EQ(MaskForm("apikey=k1&realm=erp"), "apikey=***&realm=erp");
}

TEST(IsSecretName, ExactNamesPartsAndDeclaredNamesWithoutCase) {
  const std::vector<std::string> declared{"word", "pin"};
  struct Case {
    const char* name;
    bool alone;     // a credential's name by itself
    bool declared;  // with the declared names
  };
  // t counts only as a whole name, so tt is free, while token and password also count inside a
  // longer name. Declared names must match whole: word covers Word but not words, and pin does not
  // cover spin.
  constexpr Case kCases[] = {
      {"t", true, true},
      {"T", true, true},
      {"tt", false, false},
      {"Api_Key", true, true},
      {"keys", false, false},
      {"X-Token", true, true},
      {"refreshTOKEN", true, true},
      {"toke", false, false},
      {"PASSWORD2", true, true},
      {"passwd", true, true},
      {"", false, false},
      {"Word", false, true},
      {"words", false, false},
      {"PIN", false, true},
      {"spin", false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsSecretName(c.name), c.alone) << c.name;
    EXPECT_EQ(IsSecretName(c.name, declared), c.declared) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------------------
// HTTPS to a peer addressed by IP, with its name given as the Host value.

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// A self-signed certificate for one DNS name, written as PEM files.
void makeCertificate(const std::string& name, const std::string& certPath, const std::string& keyPath) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  // The field counts from zero, so 2 means version 3, which the extensions added below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago, so that a small difference between clocks does not make it look not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The alternative name is what the host check compares. CA:TRUE lets the same certificate serve
  // as the authority that the client is told to accept.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:" + name},
                            std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers everything set above.
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  FILE* f = std::fopen(certPath.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert.get());
  std::fclose(f);
  f = std::fopen(keyPath.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

TEST(HttpsByAddress, CertificateCheckedAgainstTheHostValue) {
  namespace fs = std::filesystem;
  // The process id keeps runs going on at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("request_test_tls_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  makeCertificate("peer.test", cert, key);

  // The name override applies only without a port, so the peer sits on 443 of an address of its own.
  const std::string ip = "127.93.41.7";
  zep::ServerOptions o;
  o.host = ip;
  o.port = 443;
  o.certFile = cert;
  o.keyFile = key;
  LoopPeer peer(o);
  try {
    peer.Start();
  } catch (const act::Error& e) {
    fs::remove_all(dir);
    // Port 443 often needs extra rights, and an address like this may not be available everywhere,
    // so failing to listen skips the test instead of failing it.
    GTEST_SKIP() << "cannot listen on " << ip << ":443 here: " << e.what();
  }
  SetPeerCAFile(cert);

  struct Case {
    const char* name;
    std::string url;
    std::string host;
    bool ok;
  };
  // The certificate names peer.test and not the address. The call can succeed only when the given
  // name is used for the check, so the missing name and the written port both end in a 500.
  const Case kCases[] = {
      {"name given", "https://" + ip + "/echo", "peer.test", true},
      {"another name", "https://" + ip + "/echo", "other.test", false},
      {"no name: checked against the address", "https://" + ip + "/echo", "", false},
      {"port written: no override", "https://" + ip + ":443/echo", "peer.test", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto req = MakeRequest("GET", c.url);
    req.host = c.host;
    Json got;
    auto rep = ExecHapRequest(req, got);
    if (c.ok) {
      ASSERT_FALSE(rep) << rep->Mesg();
      EXPECT_EQ(got["host"], "peer.test");
      EXPECT_EQ(got["target"], "/echo");
    } else {
      ASSERT_TRUE(rep);
      EXPECT_EQ(rep->Code, 500);
    }
  }
  // An empty path takes the test's authority away again before its file is deleted.
  SetPeerCAFile("");
  fs::remove_all(dir);
}

// The streamed download and the HEADs take the configured trust anchors as every other call does, and a
// change of them reaches the handles a thread keeps.
TEST(TrustAnchors, EveryWayOutChecksThePeerAgainstTheConfiguredAuthority) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("request_test_ca_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  makeCertificate("localhost", cert, key);
  zep::ServerOptions o;
  o.certFile = cert;
  o.keyFile = key;
  LoopPeer peer(o);
  peer.Start();
  // The certificate is made out to localhost, so the URL uses that name and takes just the port
  // from Base(), which gives the address.
  const std::string url = "https://localhost:" + peer.Base().substr(peer.Base().rfind(':') + 1) + "/echo";

  struct Way {
    const char* name;
    std::function<std::optional<act::Error>()> call;
  };
  std::string streamed;
  const Way kWays[] = {
      {"call", [&] { return ExecHttpRequest(MakeRequest("GET", url)); }},
      {"stream",
       [&] {
         // ExecStream raises its failures, while the other two ways return them. Catch brings all
         // three to the same optional error.
         return act::Catch([&] {
           streamed.clear();
           StreamCall c;
           c.url = url;
           c.sink = [&](std::string_view s) { streamed.append(s); };
           StreamAnswer a = ExecStream(c);
           act::Assert(a.status == 200, a.statusText);
           // The status alone would not show that the body reached the sink, so a piece of the
           // echoed answer is looked for too.
           act::Assert(streamed.find("\"target\":\"/echo\"") != std::string::npos, streamed);
         });
       }},
      {"heads", [&] { return ExecHeads({url}, std::chrono::seconds(30), Peer::None)[0].failure; }},
  };
  // The middle round fails if a kept handle or connection still relies on the old authority, and
  // the last one shows that handles recover after a refusal.
  for (bool trusted : {true, false, true}) {
    SetPeerCAFile(trusted ? cert : "");
    for (const auto& w : kWays) {
      SCOPED_TRACE(std::string(w.name) + (trusted ? " trusted" : " untrusted"));
      auto err = w.call();
      if (trusted) {
        EXPECT_FALSE(err) << err->message();
      } else {
        ASSERT_TRUE(err);
        EXPECT_NE(err->message().find("certificate"), std::string::npos) << err->message();
      }
    }
  }
  SetPeerCAFile("");
  fs::remove_all(dir);
}

// Which way a call goes, and why libcurl when not the fast way.
TEST(ChooseWay, OneChoiceForEveryRequest) {
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    std::string host;
    std::string body;
    bool received;
    bool busy;
    Way way;
    // Empty for the fast and received ways. Otherwise it names what kept the call off the fast
    // way, followed after a semicolon by the reason for a handle of its own, if there is one.
    std::string why;
  };
  // Among the libcurl cases, a handle of its own is chosen when a host name has to stand in for an
  // https address without a port, or when the thread's handle is already in a call. A busy handle
  // does not matter to the fast way, which does not use it.
  const Case kCases[] = {
      {"plain GET to an address", "GET", "http://127.0.0.1:8080/api/x?t=1", "", "", false, false, Way::Fast, ""},
      {"an IPv6 address", "GET", "http://[::1]:8080/x", "", "", false, false, Way::Fast, ""},
      {"fast even while the handle is busy", "GET", "http://127.0.0.1/x", "", "", false, true, Way::Fast, ""},
      {"answered before", "GET", "https://peer.test/x", "", "", true, false, Way::Received, ""},
      {"POST", "POST", "http://127.0.0.1:8080/x", "", "a=1", false, false, Way::ThreadHandle, "not a GET"},
      {"GET with a body", "GET", "http://127.0.0.1:8080/x", "", "a=1", false, false, Way::ThreadHandle,
       "a body"},
      {"https", "GET", "https://127.0.0.1:8443/x", "", "", false, false, Way::ThreadHandle, "not plain http"},
      {"a host by name", "GET", "http://peer.test/x", "", "", false, false, Way::ThreadHandle,
       "a host by name"},
      {"user information", "GET", "http://u:p@127.0.0.1/x", "", "", false, false, Way::ThreadHandle,
       "user information"},
      {"a Host override on http", "GET", "http://127.0.0.1/x", "peer.test", "", false, false, Way::ThreadHandle,
       "a Host override"},
      {"a name for an https address", "GET", "https://10.0.0.5/x", "peer.test", "", false, false, Way::OwnHandle,
       "a Host override; a name for an address"},
      {"an address with its port keeps the shared handle", "GET", "https://10.0.0.5:443/x", "peer.test", "",
       false, false, Way::ThreadHandle, "a Host override"},
      {"the thread's handle in a call", "POST", "http://127.0.0.1/x", "", "", false, true, Way::OwnHandle,
       "not a GET; the thread's handle is in a call"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.url = c.url;
    req.host = c.host;
    req.body = c.body;
    // An empty answer is enough, since the choice depends on whether one is attached and not on
    // what it holds.
    if (c.received) req.received = std::make_shared<ReceivedAnswer>();
    const Route r = ChooseWay(req, c.busy);
    EXPECT_STREQ(WayName(r.way), WayName(c.way));
    EXPECT_EQ(r.why, c.why);
  }
}

}  // namespace
}  // namespace vela

namespace vela {
namespace {

using namespace std::chrono_literals;

// The peer limits of one test; the defaults come back after it.
struct ScopedPeerLimits {
  explicit ScopedPeerLimits(const PeerLimits& l) { SetPeerLimits(l); }
  // The limits are process-wide, so they go back to the defaults even when a fatal check leaves
  // the test early.
  ~ScopedPeerLimits() { SetPeerLimits({}); }
};

// The value of one series on the metrics page; -1 when it is not there.
double metric(const std::string& series) {
  const std::string page = zep::metrics::Render();
  // The line break before and the blank after the name make it match a whole series at the start
  // of a line. Those two characters are also the + 2 that leads to the number.
  const auto at = page.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + series.size() + 2));
}

// Releases the held requests and joins their callers however the test ends.
struct JoinOnExit {
  LoopPeer& peer;
  std::vector<std::thread>& threads;
  // Destroying a thread that is still joinable ends the process. Releasing comes first, because
  // the callers return only when /hold has answered. Declare it after the peer and the threads, so
  // that it is destroyed before them.
  ~JoinOnExit() {
    peer.Release();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

std::optional<zep::Reply> callPeer(const std::string& url, Peer p) {
  HttpRequest req = MakeRequest("GET", url);
  req.peer = p;
  // Longer than the test needs, so that a held call ends by its release and not by a timeout.
  req.timeout = 60s;
  return ExecHapRequest(req);
}

TEST(PeerShare, ACallOverItsPeersShareFailsAtOnceWhileOtherPeersAreServed) {
  PeerLimits l;
  l.share[Peer::UserMgr] = 2;
  // No grace: a call that finds the share taken must fail at once instead of waiting for a place.
  l.grace = 0ms;
  ScopedPeerLimits limits(l);
  LoopPeer stalled;  // answers /hold only when released
  stalled.Start();
  // The counter only grows and other tests may have raised it, so the check below compares with
  // this starting value.
  const double refusedBefore = metric("peer_calls_refused_total{peer=\"ums\"}");

  std::vector<std::optional<zep::Reply>> held(2);
  std::vector<std::thread> callers;
  JoinOnExit joined{stalled, callers};
  for (int i = 0; i < 2; ++i) {
    // Each thread writes its own element of a vector that is not resized, so no lock is needed;
    // the results are read after the join.
    callers.emplace_back([&, i] { held[i] = callPeer(stalled.Base() + "/hold", Peer::UserMgr); });
  }
  // Both calls have reached the peer, so both places are surely taken before the third call is
  // tried.
  ASSERT_TRUE(stalled.WaitHeld(2));
  EXPECT_EQ(metric("peer_calls_in_flight{peer=\"ums\"}"), 2);

  // The share is taken: refused without being sent, with the peer's failure answer.
  auto refused = callPeer(stalled.Base() + "/echo", Peer::UserMgr);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Code, 500);
  EXPECT_EQ(refused->Mesg(), "ums: 2 calls in flight, no place for another");
  EXPECT_EQ(metric("peer_calls_refused_total{peer=\"ums\"}"), refusedBefore + 1);
  // Another peer's share, and calls to no peer, are their own.
  EXPECT_FALSE(callPeer(stalled.Base() + "/echo", Peer::Erp).has_value());
  EXPECT_FALSE(callPeer(stalled.Base() + "/echo", Peer::None).has_value());

  stalled.Release();
  for (auto& t : callers) t.join();
  for (auto& r : held) EXPECT_FALSE(r.has_value()) << r->Mesg();
  // The places come back.
  EXPECT_EQ(metric("peer_calls_in_flight{peer=\"ums\"}"), 0);
  EXPECT_FALSE(callPeer(stalled.Base() + "/echo", Peer::UserMgr).has_value());
}

TEST(PeerShare, WithinTheGraceACallWaitsForAPlaceAndNoMoreWaitThanTheShare) {
  PeerLimits l;
  l.share[Peer::Erp] = 1;
  l.grace = 60s;  // long enough that only a freed place ends the wait here
  ScopedPeerLimits limits(l);
  LoopPeer stalled;
  stalled.Start();

  std::optional<zep::Reply> first, second;
  std::vector<std::thread> callers;
  JoinOnExit joined{stalled, callers};
  callers.emplace_back([&] { first = callPeer(stalled.Base() + "/hold", Peer::Erp); });
  ASSERT_TRUE(stalled.WaitHeld(1));
  callers.emplace_back([&] { second = callPeer(stalled.Base() + "/hold", Peer::Erp); });
  const auto until = std::chrono::steady_clock::now() + 60s;
  // The second call waits inside this process and does not reach the peer, so WaitHeld cannot see
  // it. The gauge is polled instead, with a bound in case it never rises.
  while (metric("peer_calls_waiting{peer=\"erp\"}") < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(metric("peer_calls_waiting{peer=\"erp\"}"), 1);
  // One in flight and one waiting: a third is refused at once, without waiting the grace.
  auto refused = callPeer(stalled.Base() + "/echo", Peer::Erp);
  ASSERT_TRUE(refused.has_value());
  // The text counts the one call in flight and leaves out the waiting one. With a grace of 60
  // seconds, a call that had queued would not have come back while the first was held.
  EXPECT_EQ(refused->Mesg(), "erp: 1 calls in flight, no place for another");

  stalled.Release();  // the first call ends and its place goes to the waiting one
  for (auto& t : callers) t.join();
  EXPECT_FALSE(first.has_value());
  // The second call also asked for /hold, but the peer is released by now, so it succeeds as soon
  // as it gets the freed place.
  EXPECT_FALSE(second.has_value()) << second->Mesg();
}

TEST(PeerAnswers, ABodyOverItsCapIsRefusedWithoutBeingRead) {
  constexpr std::size_t kHuge = 200u << 20;
  const std::string length = "Content-Length: " + std::to_string(kHuge);
  struct Case {
    const char* name;
    std::string head;
    bool chunked;
    std::size_t cap;
  };
  // Success bodies may reach 4 << 20 = 4194304 bytes and error bodies 64 << 10 = 65536, and both
  // caps must hold however the end of the body is marked.
  const Case cases[] = {
      // A declared length goes the kept-alive way and is refused from the head.
      {"success with a length", "HTTP/1.1 200 OK\r\n" + length, false, 4u << 20},
      {"error with a length", "HTTP/1.1 404 Not Found\r\n" + length, false, 64u << 10},
      // The rest goes through libcurl and is cut while it arrives.
      {"success until close", "HTTP/1.1 200 OK\r\nConnection: close", false, 4u << 20},
      {"error in chunks", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked", true, 64u << 10},
      {"error until close", "HTTP/1.0 502 Bad Gateway", false, 64u << 10},
  };
  // The peak only rises during a process's life, so it is reset first; otherwise an earlier,
  // larger peak would hide what these calls use.
  testing::ResetPeakRss();
  const std::size_t before = testing::PeakRss();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FloodPeer flood(c.head, kHuge, c.chunked);
    HttpRequest req = MakeRequest("GET", flood.Base() + "/big");
    req.timeout = 60s;
    auto err = ExecHttpRequest(req);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), "Get \"" + flood.Base() + "/big\": answer larger than " + std::to_string(c.cap) + " bytes");
    // The call hung up soon after the cap: what the peer got to send is the cap and the sockets' buffers.
    EXPECT_LT(flood.Sent(), 32u << 20);
  }
  // Nor did the process ever hold much of it.
  EXPECT_LT(testing::PeakRss(), before + (64u << 20));
}

TEST(PeerAnswers, TheAsynchronousWayRefusesADeclaredBodyOverItsCap) {
  testing::FloodPeer flood("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(200u << 20), 200u << 20, false);
  boost::asio::io_context ioc;
  auto a = asyncGet(ioc, flood.Base() + "/big");
  // A result with a failure and no response settles the call. A null one would send it the general
  // way, to ask for the same huge body again.
  ASSERT_TRUE(a != nullptr);
  EXPECT_FALSE(a->resp.has_value());
  EXPECT_EQ(a->failure, "Get \"" + flood.Base() + "/big\": answer larger than 4194304 bytes");
  // Handed to the call, it is the call's failure.
  HttpRequest req = MakeRequest("GET", flood.Base() + "/big");
  req.received = a;
  auto err = ExecHttpRequest(req);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), a->failure);
  EXPECT_LT(flood.Sent(), 32u << 20);
}

TEST(PeerAnswers, CapsAreConfigurable) {
  PeerLimits l;
  l.body = 1000;
  l.errorBody = 10;
  ScopedPeerLimits limits(l);
  RawPeer peer([](const std::string& head, bool&) {
    const bool error = head.starts_with("GET /error");
    // Eleven bytes against an error cap of 10 must fail, while a success of exactly 1000 bytes
    // meets its cap and must pass.
    const std::string body(error ? 11 : 1000, 'x');
    return std::string(error ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  EXPECT_EQ(getBody(peer.Base() + "/ok"), std::string(1000, 'x'));
  EXPECT_EQ(getBody(peer.Base() + "/error"), "error: Get \"" + peer.Base() + "/error\": answer larger than 10 bytes");
}

TEST(PeerAnswers, HeaderLinesPastTheirCapEndTheCall) {
  PeerLimits l;
  l.header = 4096;
  ScopedPeerLimits limits(l);
  RawPeer peer([](const std::string&, bool& close) {
    close = true;
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    // A hundred lines of more than 100 bytes each come to over 10000, well past the cap of 4096.
    // The answer has no length, so it is libcurl's way that has to enforce the cap.
    for (int i = 0; i < 100; ++i) head += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'y') + "\r\n";
    return head + "\r\nok";
  });
  EXPECT_EQ(getBody(peer.Base() + "/x"), "error: Get \"" + peer.Base() + "/x\": answer larger than 4096 bytes");
}

TEST(AsyncPlainGet, APeerThatDoesNotAnswerGathersABoundedNumberOfCalls) {
  // Takes connections into its backlog and never answers.
  const base::testing::Loopback listening = base::testing::ListenLoopback(512);
  const int silent = listening.fd;
  const std::string url = listening.Base() + "/x";

  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    int declined = 0;
  };
  // Shared with the callbacks, so that one still held by the context keeps the state alive
  // whenever it is destroyed or called.
  auto seen = std::make_shared<Seen>();
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  auto start = [&] {
    HttpRequest req = MakeRequest("GET", url);
    // Longer than the 30 seconds waited below, so no call times out and is counted as answered
    // while the test is looking.
    req.timeout = std::chrono::minutes(1);
    AsyncPlainGet(ioc, req, [seen](std::shared_ptr<const ReceivedAnswer> got) {
      std::lock_guard lock(seen->mu);
      // A null result counts as declined; anything else, even a failure such as a timeout, counts
      // as answered.
      ++(got ? seen->answered : seen->declined);
      seen->cv.notify_all();
    });
  };
  // 256 calls fill what one peer may gather, and all of them stay pending because nothing ever
  // answers.
  for (int i = 0; i < 256; ++i) start();
  start();  // one more than a peer may gather: left to the general way, where the peer's share applies
  bool declined = false;
  int answered = -1;
  {
    std::unique_lock lock(seen->mu);
    declined = seen->cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen->declined > 0; });
    answered = seen->answered;
  }
  work.reset();
  // The pending calls would keep run() going until their limit of a minute, so the context is
  // stopped instead of being left to finish.
  ioc.stop();
  runner.join();
  ::close(silent);
  EXPECT_TRUE(declined) << "the call past the bound was sent too";
  EXPECT_EQ(answered, 0);
  std::lock_guard lock(seen->mu);
  // Exactly one: the calls within the bound must still be pending and not turned away along with
  // the extra one.
  EXPECT_EQ(seen->declined, 1);
}

}  // namespace
}  // namespace vela
