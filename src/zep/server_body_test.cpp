// Bodies taken by a reader as they arrive: the pieces, the answer before the body, the limits and a client
// that goes away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "zep/asio.h"
#include "zep/server.h"
#include "zep/testing/http_client.h"

namespace zep {
namespace {
namespace net = boost::asio;
using tcp = net::ip::tcp;

// What the readers of a test saw, in order.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::string body;
  std::size_t largest = 0;

  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // Waits for an event (the limit is a safety net only).
  bool await(const std::string& e) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  bool has(const std::string& e) {
    std::lock_guard lock(mu);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
};

const char* endName(BodyReader::End e) {
  switch (e) {
    case BodyReader::End::Complete:
      return "complete";
    case BodyReader::End::Stopped:
      return "stopped";
    case BodyReader::End::TooLarge:
      return "too large";
  }
  return "?";
}

class TestReader : public BodyReader {
 public:
  TestReader(Seen& seen, bool accept, std::size_t stopAfter) : seen_(seen), accept_(accept), stopAfter_(stopAfter) {}
  ~TestReader() override { seen_.add("gone"); }
  bool Start(Request& r) override {
    seen_.add("start");
    return accept_ && r.body.empty();
  }
  bool Piece(std::string_view data) override {
    {
      std::lock_guard lock(seen_.mu);
      seen_.body.append(data);
      seen_.largest = std::max(seen_.largest, data.size());
    }
    seen_.add("piece");
    got_ += data.size();
    return stopAfter_ == 0 || got_ < stopAfter_;
  }
  void Finish(ResponseWriter& w, Request&, End end) override {
    seen_.add(std::string("finish ") + endName(end));
    std::lock_guard lock(seen_.mu);
    w.Write("got " + std::to_string(seen_.body.size()) + " " + endName(end));
  }

 private:
  Seen& seen_;
  bool accept_;
  std::size_t stopAfter_;
  std::size_t got_ = 0;
};

struct Fixture {
  Seen seen;
  bool accept = true;
  std::size_t stopAfter = 0;
  std::unique_ptr<Server> server;

  explicit Fixture(std::size_t bodyLimit = 10u << 20, std::string cert = {}, std::string key = {},
                   bool perThread = false) {
    ServerOptions o;
    o.host = "127.0.0.1";
    o.contextPerThread = perThread;
    o.bodyLimit = bodyLimit;
    o.certFile = std::move(cert);
    o.keyFile = std::move(key);
    o.bodyReader = [this](const Request& head) -> std::unique_ptr<BodyReader> {
      if (head.path != "/stream") return nullptr;
      return std::make_unique<TestReader>(seen, accept, stopAfter);
    };
    server = std::make_unique<Server>(o, [](ResponseWriter& w, Request& r) { w.Write("held " + r.path + " " + std::to_string(r.body.size())); });
    server->Start();
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string chunked(const std::string& body, std::size_t size) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += size) {
    std::string part = body.substr(at, size);
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", part.size());
    out += len + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(ServerBody, AReaderGetsTheBodyInBoundedPiecesAndTheConnectionGoesOn) {
  const std::string body = pattern((1u << 20) + 3);
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"with a length", "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body},
      {"chunked", "POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 100000)},
  };
  // On the shared context and with a context per thread (where a plain connection has no strand).
  for (const bool perThread : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (perThread ? ", a context per thread" : ", shared context"));
      Fixture f(10u << 20, {}, {}, perThread);
      testing::Client cl(f.server->Port());
      auto r = cl.Raw(c.request);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "got " + std::to_string(body.size()) + " complete");
      EXPECT_TRUE(f.seen.body == body);
      EXPECT_LE(f.seen.largest, 320u * 1024);
      // The same connection serves the next request, through the ordinary handler.
      EXPECT_EQ(cl.Do("POST", "/other", {}, "abc").body, "held /other 3");
    }
  }
}

// Over TLS the pieces are read by the stream's own operations and the answer is written on its thread.
TEST(ServerBody, AReaderWorksOverTls) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tolva_tls_body_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
                    "' -days 1 -subj /CN=localhost >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Fixture f(10u << 20, cert, key);
  ASSERT_TRUE(f.server->Tls());

  net::io_context ioc;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.load_verify_file(cert);
  ctx.set_verify_mode(net::ssl::verify_peer);
  boost::beast::ssl_stream<boost::beast::tcp_stream> stream(ioc, ctx);
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  boost::beast::get_lowest_layer(stream).connect({net::ip::make_address("127.0.0.1"), f.server->Port()});
  stream.handshake(net::ssl::stream_base::client);
  namespace http = boost::beast::http;
  const std::string body = pattern(700 * 1024);
  boost::beast::flat_buffer buf;
  for (const char* path : {"/stream", "/other"}) {
    http::request<http::string_body> req{http::verb::post, path, 11};
    req.set(http::field::host, "localhost");
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), std::string(path) == "/stream" ? "got " + std::to_string(body.size()) + " complete"
                                                         : "held /other " + std::to_string(body.size()));
  }
  EXPECT_TRUE(f.seen.body == body);
  fs::remove_all(dir);
}

// A reader that says no at the start is answered while the client has sent only the head; a client that
// waits for leave to send its body gets no leave.
TEST(ServerBody, ARefusalIsAnsweredBeforeTheBody) {
  for (int run = 0; run < 4; ++run) {
    const bool expect = run % 2 == 1, perThread = run >= 2;
    SCOPED_TRACE(std::string(expect ? "expecting 100-continue" : "plain") +
                 (perThread ? ", a context per thread" : ", shared context"));
    Fixture f(10u << 20, {}, {}, perThread);
    f.accept = false;
    testing::Client cl(f.server->Port());
    std::string head = "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n";
    if (expect) head += "Expect: 100-continue\r\n";
    auto r = cl.Raw(head + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "got 0 stopped");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_FALSE(f.seen.has("piece"));
  }
}

TEST(ServerBody, AStopOrTheCapEndsTheBodyAndTheConnection) {
  const std::string body = pattern(300 * 1024);
  const std::string request =
      "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  {
    // The reader stops at its first piece, which comes from the first part of the body sent.
    Fixture f;
    f.stopAfter = 1;
    testing::Client cl(f.server->Port());
    const std::size_t split = request.size() - body.size() + 100 * 1024;
    cl.Send(request.substr(0, split));
    ASSERT_TRUE(f.seen.await("piece"));
    auto r = cl.Raw(request.substr(split));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind("got ", 0), 0u);
    EXPECT_NE(r.body.find(" stopped"), std::string::npos) << r.body;
    EXPECT_LT(f.seen.body.size(), body.size());
    EXPECT_EQ(r.header("connection"), "close") << "the rest of the body is not read as a request";
  }
  {
    // A length over the cap is refused with the head; a chunked body passes it on the way.
    Fixture f(128 * 1024);
    testing::Client cl(f.server->Port());
    auto r = cl.Raw("POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 50000));
    EXPECT_EQ(r.body.rfind("got ", 0), 0u);
    EXPECT_NE(r.body.find(" too large"), std::string::npos) << r.body;
    EXPECT_LE(f.seen.body.size(), 128u * 1024);
    EXPECT_EQ(r.header("connection"), "close");
  }
}

// A client gone in the middle of its body: the reader is dropped (its destructor cleans up) and never asked
// to answer.
TEST(ServerBody, AClientGoneMidBodyDropsTheReader) {
  Fixture f;
  {
    net::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect({net::ip::make_address("127.0.0.1"), f.server->Port()});
    net::write(sock, net::buffer(std::string("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n") +
                                 pattern(1000)));
    ASSERT_TRUE(f.seen.await("piece"));
  }
  ASSERT_TRUE(f.seen.await("gone"));
  for (const auto& e : f.seen.events) EXPECT_EQ(e.rfind("finish", 0), std::string::npos) << e;
}

}  // namespace
}  // namespace zep
