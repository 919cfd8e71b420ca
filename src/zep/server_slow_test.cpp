// Clients that take their answers slowly, or not at all: they must not hold the handler threads, and a
// response the client takes at under the minimum rate is cut off.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zep/asio.h"
#include "zep/server.h"
#include "zep/static_files.h"

namespace zep {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// Generous safety limits: a healthy run is far below them; on a fault the test fails instead of hanging.
constexpr auto kSafety = 30s;

// Bytes whose order is checked: a piece sent twice, lost or out of order shows.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 65536) % 251);
  return s;
}

bool waitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kSafety;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A plain client on a raw socket, so that every wait has a limit.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 16 * 1024;  // a small window: the server meets a full socket soon
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  void Send(const std::string& s) {
    for (std::size_t at = 0; at < s.size();) {
      ssize_t n = ::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  // Reads until `want` bytes are in or the server closes; false when a read waited past the safety limit.
  // (once: after one read that brought something).
  bool ReadUpTo(std::size_t want, std::string& out, bool& closed, bool once = false) {
    closed = false;
    char buf[64 * 1024];
    while (out.size() < want) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kSafety).count())) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.size()), 0);
      if (n <= 0) {
        closed = true;
        return true;
      }
      out.append(buf, static_cast<std::size_t>(n));
      if (once) break;
    }
    return true;
  }
  // One whole response (either framing); false when it did not arrive whole.
  bool Response(std::string& head, std::string& body) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(1ull << 32);
    parser.eager(true);
    while (!parser.is_done()) {
      boost::beast::error_code ec;
      std::size_t used = pending_.empty() ? 0 : parser.put(net::buffer(pending_), ec);
      if (ec && ec != bhttp::error::need_more) return false;
      pending_.erase(0, used);
      if (parser.is_done()) break;
      if (used == 0) {
        bool closed = false;
        if (!ReadUpTo(pending_.size() + 64 * 1024, pending_, closed, true) || closed) return false;
      }
    }
    const auto& msg = parser.get();
    head = std::to_string(msg.result_int()) + " " + std::string(msg.reason());
    body = msg.body();
    return true;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;  // bytes read past the last response
};

// A TLS client: the handshake and the request, then it reads only when told to.
class TlsClient {
 public:
  TlsClient(std::uint16_t port, const std::string& cert)
      : ctx_(net::ssl::context::tls_client), stream_(ioc_, ctx_) {
    ctx_.load_verify_file(cert);
    auto& sock = stream_.next_layer();
    sock.open(net::ip::tcp::v4());
    sock.set_option(net::socket_base::receive_buffer_size(16 * 1024));
    sock.connect({net::ip::make_address("127.0.0.1"), port});
    stream_.handshake(net::ssl::stream_base::client);
  }
  void Send(const std::string& s) { net::write(stream_, net::buffer(s)); }
  // Reads one response whole; a safety limit is kept by the test's own waits before this.
  bool Response(std::string& body) {
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(1ull << 32);
    boost::beast::error_code ec;
    bhttp::read(stream_, buf, parser, ec);
    if (ec) return false;
    body = parser.get().body();
    return true;
  }

 private:
  net::io_context ioc_;
  net::ssl::context ctx_;
  net::ssl::stream<net::ip::tcp::socket> stream_;
};

// Each test runs on the shared context (each connection a strand) and with a context per thread (a plain
// connection without one): the limits must hold in both.
class SlowReaders : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tolva_slow_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    file_ = (dir_ / "image.bin").string();
    fileBytes_ = pattern(24u << 20, 1);
    std::ofstream(file_, std::ios::binary) << fileBytes_;
    bigBytes_ = pattern(12u << 20, 2);
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void MakeCert() {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key_ + "' -out '" + cert_ +
                      "' -days 1 -subj /CN=localhost >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // One handler thread: a request that keeps it keeps every other request waiting.
  ServerOptions Options(bool tls) {
    ServerOptions o;
    o.host = "127.0.0.1";
    o.workers = 1;
    o.runningWorkers = 1;
    o.contextPerThread = GetParam();
    if (tls) {
      o.certFile = cert_;
      o.keyFile = key_;
    }
    return o;
  }

  HandlerFunc Handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.path == "/image.bin") {
        ServeFile(w, r, file_);
        ++returned_;
      } else if (r.path == "/big") {
        w.Header().Set("Content-Type", "application/octet-stream");
        w.Write(bigBytes_);
        ++returned_;
      } else if (r.path == "/stream") {
        // Written as a producer would: piece by piece, far more than any queue or socket holds.
        w.Header().Set("Content-Length", std::to_string(kStreamPieces * streamPiece_.size()));
        for (std::size_t i = 0; i < kStreamPieces; ++i) {
          w.Write(streamPiece_);
          ++streamed_;
        }
        ++returned_;
      } else {
        w.Write("pong");
      }
    };
  }

  static constexpr std::size_t kStreamPieces = 1024;  // of 64 KiB: 64 MiB
  const std::string streamPiece_ = pattern(64 * 1024, 3);
  std::atomic<std::size_t> streamed_{0};

  static std::string Get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  }

  fs::path dir_;
  std::string file_, fileBytes_, bigBytes_, cert_, key_;
  std::atomic<int> returned_{0};
};

struct Body {
  const char* path;
  bool tls;
};

TEST_P(SlowReaders, ClientsThatDoNotReadLeaveTheHandlerThreadFree) {
  const Body cases[] = {{"/image.bin", false}, {"/big", false}, {"/image.bin", true}, {"/big", true}};
  bool madeCert = false;
  for (const Body& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.tls ? " over TLS" : " plain"));
    if (c.tls && !madeCert) {
      MakeCert();
      madeCert = true;
    }
    returned_ = 0;
    Server s(Options(c.tls), Handler());
    s.Start();
    constexpr int kReaders = 3;
    const std::string& want = std::string(c.path) == "/big" ? bigBytes_ : fileBytes_;

    std::vector<std::unique_ptr<RawClient>> plain;
    std::vector<std::unique_ptr<TlsClient>> tls;
    for (int i = 0; i < kReaders; ++i) {
      if (c.tls) {
        tls.push_back(std::make_unique<TlsClient>(s.Port(), cert_));
        tls.back()->Send(Get(c.path));
      } else {
        plain.push_back(std::make_unique<RawClient>(s.Port()));
        ASSERT_TRUE(plain.back()->connected());
        plain.back()->Send(Get(c.path));
      }
    }
    // Each handler returns although its client has read nothing: the body was handed over.
    ASSERT_TRUE(waitFor([&] { return returned_.load() == kReaders; })) << returned_.load() << " returned";

    // So another request finds the one handler thread free.
    if (c.tls) {
      TlsClient other(s.Port(), cert_);
      other.Send(Get("/ping"));
      std::string body;
      ASSERT_TRUE(other.Response(body));
      EXPECT_EQ(body, "pong");
    } else {
      RawClient other(s.Port());
      other.Send(Get("/ping"));
      std::string head, body;
      ASSERT_TRUE(other.Response(head, body));
      EXPECT_EQ(body, "pong");
    }

    // The slow readers still get their bodies whole and in order, and the connection goes on.
    for (int i = 0; i < kReaders; ++i) {
      std::string head, body;
      if (c.tls) {
        ASSERT_TRUE(tls[i]->Response(body));
        tls[i]->Send(Get("/ping"));
        std::string pong;
        ASSERT_TRUE(tls[i]->Response(pong));
        EXPECT_EQ(pong, "pong");
      } else {
        ASSERT_TRUE(plain[i]->Response(head, body));
        plain[i]->Send(Get("/ping"));
        std::string pong;
        ASSERT_TRUE(plain[i]->Response(head, pong));
        EXPECT_EQ(pong, "pong");
      }
      EXPECT_EQ(body.size(), want.size());
      EXPECT_TRUE(body == want) << "reader " << i << " got other bytes";
    }
  }
}

// A byte range and a HEAD go the same way; a range whose file has shrunk ends the connection rather than
// leaving the client waiting for the promised bytes.
TEST_P(SlowReaders, RangesAndShrunkFilesOnTheQueuedPath) {
  Server s(Options(false), Handler());
  s.Start();
  RawClient ranged(s.Port());
  ranged.Send("GET /image.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-9999999\r\n\r\n");
  std::string head, body;
  ASSERT_TRUE(ranged.Response(head, body));
  EXPECT_EQ(head.substr(0, 3), "206") << head;
  EXPECT_TRUE(body == fileBytes_.substr(1000, 9999000));

  // The reader waits until its answer is queued, then the file loses its tail.
  RawClient cut(s.Port());
  returned_ = 0;
  cut.Send(Get("/image.bin"));
  ASSERT_TRUE(waitFor([&] { return returned_.load() == 1; }));
  fs::resize_file(file_, 1u << 20);
  std::string got;
  bool closed = false;
  ASSERT_TRUE(cut.ReadUpTo(fileBytes_.size() + 4096, got, closed));
  EXPECT_TRUE(closed);
  EXPECT_LT(got.size(), fileBytes_.size());
}

// A body streamed in pieces is held to a bounded part while the client does not read: its handler waits for
// room rather than the server queueing the whole of it.
TEST_P(SlowReaders, AStreamedBodyWaitsInItsHandlerForTheClient) {
  ServerOptions o = Options(false);
  o.workers = 2;
  Server s(o, Handler());
  s.Start();
  RawClient reader(s.Port());
  reader.Send(Get("/stream"));
  // Past what the queue and both sockets' buffers together may take (a few MiB), the handler must stop.
  ASSERT_TRUE(waitFor([&] { return streamed_.load() >= 16; }));  // 1 MiB: the queue alone takes that
  std::this_thread::sleep_for(300ms);  // room for a faulty server to run on; a correct one stays put anyway
  EXPECT_EQ(returned_.load(), 0);
  EXPECT_LT(streamed_.load(), kStreamPieces / 2) << "the handler wrote on while nothing was read";
  // The other handler thread still serves.
  RawClient other(s.Port());
  other.Send(Get("/ping"));
  std::string head, body;
  ASSERT_TRUE(other.Response(head, body));
  EXPECT_EQ(body, "pong");
  // Once read, the body is whole and in order, and the handler returns.
  ASSERT_TRUE(reader.Response(head, body));
  ASSERT_EQ(body.size(), kStreamPieces * streamPiece_.size());
  bool same = true;
  for (std::size_t i = 0; i < kStreamPieces && same; ++i) {
    same = body.compare(i * streamPiece_.size(), streamPiece_.size(), streamPiece_) == 0;
  }
  EXPECT_TRUE(same);
  EXPECT_TRUE(waitFor([&] { return returned_.load() == 1; }));
}

// A write that makes no progress ends at the write limit, also while the handler waits for room: the handler
// is let go, the bytes still queued are dropped with the connection, and the server serves on.
TEST_P(SlowReaders, AStalledWriteEndsAtTheWriteLimitAndFreesItsHandler) {
  MakeCert();
  for (bool useTls : {false, true}) {
    SCOPED_TRACE(useTls ? "TLS" : "plain");
    returned_ = 0;
    streamed_ = 0;
    ServerOptions o = Options(useTls);
    o.writeTimeout = 1s;
    o.minSendRate = 0;  // only the write limit can end it
    Server s(o, Handler());
    s.Start();
    std::unique_ptr<RawClient> plain;
    std::unique_ptr<TlsClient> tls;
    if (useTls) {
      tls = std::make_unique<TlsClient>(s.Port(), cert_);
      tls->Send(Get("/stream"));
    } else {
      plain = std::make_unique<RawClient>(s.Port());
      plain->Send(Get("/stream"));
    }
    // Let go although its client never read: its writes failed.
    ASSERT_TRUE(waitFor([&] { return returned_.load() == 1; }));
    if (useTls) {
      std::string body;
      EXPECT_FALSE(tls->Response(body));
      TlsClient next(s.Port(), cert_);
      next.Send(Get("/ping"));
      ASSERT_TRUE(next.Response(body));
      EXPECT_EQ(body, "pong");
    } else {
      std::string head, body;
      EXPECT_FALSE(plain->Response(head, body));
      RawClient next(s.Port());
      next.Send(Get("/ping"));
      ASSERT_TRUE(next.Response(head, body));
      EXPECT_EQ(body, "pong");
    }
  }
}

TEST_P(SlowReaders, AResponseTakenUnderTheMinimumRateIsCutOff) {
  MakeCert();
  for (bool useTls : {false, true}) {
    SCOPED_TRACE(useTls ? "TLS" : "plain");
    ServerOptions o = Options(useTls);
    o.minSendRate = 1024;
    o.minRateWindow = 1s;
    o.writeTimeout = 600s;  // only the rate can end it
    Server s(o, Handler());
    s.Start();
    std::unique_ptr<RawClient> plain;
    std::unique_ptr<TlsClient> tls;
    if (useTls) {
      tls = std::make_unique<TlsClient>(s.Port(), cert_);
      tls->Send(Get("/image.bin"));
    } else {
      plain = std::make_unique<RawClient>(s.Port());
      plain->Send(Get("/image.bin"));
    }
    ASSERT_TRUE(waitFor([&] { return s.SlowClients() == 1; }));
    if (useTls) {
      std::string body;
      EXPECT_FALSE(tls->Response(body));
    } else {
      std::string got;
      bool closed = false;
      ASSERT_TRUE(plain->ReadUpTo(fileBytes_.size() + 4096, got, closed));
      EXPECT_TRUE(closed);
      EXPECT_LT(got.size(), fileBytes_.size());
    }

    // A client that reads as it comes is not cut off, and the server serves on.
    if (!useTls) {
      RawClient brisk(s.Port());
      brisk.Send(Get("/image.bin"));
      std::string head, body;
      ASSERT_TRUE(brisk.Response(head, body));
      EXPECT_TRUE(body == fileBytes_);
    }
    EXPECT_EQ(s.SlowClients(), 1u);
  }
}

}  // namespace
INSTANTIATE_TEST_SUITE_P(ThreadModels, SlowReaders, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "PerThread" : "Shared"; });

}  // namespace zep
