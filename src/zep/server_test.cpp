// The server under load and abuse: slow clients, thousands of idle connections, TLS with a self-made certificate.
#include "zep/server.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "zep/asio.h"
#include "zep/testing/http_client.h"

namespace zep {
namespace {
namespace net = boost::asio;
using tcp = net::ip::tcp;

HandlerFunc hello() {
  return [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write("hello " + r.path);
  };
}

TEST(Server, SlowClientIsCutOffByTheReadLimit) {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.readTimeout = std::chrono::seconds(1);
  Server s(o, hello());
  s.Start();
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), s.Port()});
  net::write(sock, net::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n")));  // headers never finish
  auto start = std::chrono::steady_clock::now();
  char buf[64];
  boost::system::error_code ec;
  sock.read_some(net::buffer(buf), ec);  // returns when the server gives up on us
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The server still answers others.
  testing::Client c(s.Port());
  EXPECT_EQ(c.Do("GET", "/ok").body, "hello /ok");
}

// The read limit covers waiting for a request, not answering it: a handler slower than the limit still
// answers, and the connection then serves the next request; an idle one is closed once the limit passes.
TEST(Server, TheReadLimitStopsWhileTheHandlerRuns) {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.readTimeout = std::chrono::seconds(1);
  Server s(o, [](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    w.Write("done " + r.path);
  });
  s.Start();
  testing::Client c(s.Port());
  EXPECT_EQ(c.Do("GET", "/slow").body, "done /slow");
  EXPECT_EQ(c.Do("GET", "/next").body, "done /next");

  net::io_context ioc;
  tcp::socket idle(ioc);
  idle.connect({net::ip::make_address("127.0.0.1"), s.Port()});
  const auto start = std::chrono::steady_clock::now();
  char buf[16];
  boost::system::error_code ec;
  idle.read_some(net::buffer(buf), ec);
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Server, ManyIdleConnectionsDoNotStarveService) {
  RaiseOpenFilesLimit();
  ServerOptions o;
  o.host = "127.0.0.1";
  Server s(o, hello());
  s.Start();
  net::io_context ioc;
  std::vector<tcp::socket> idle;
  const int want = 10000;
  long limit = sysconf(_SC_OPEN_MAX);
  int n = static_cast<int>(std::min<long>(want, (limit - 200) / 2));  // both ends live in this process
  ASSERT_GT(n, 500) << "open-files limit too low for the test";
  boost::system::error_code ec;
  for (int i = 0; i < n; ++i) {
    tcp::socket sock(ioc);
    sock.connect({net::ip::make_address("127.0.0.1"), s.Port()}, ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
    idle.push_back(std::move(sock));
  }
  testing::Client c(s.Port());
  auto r = c.Do("GET", "/busy");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello /busy");
  RecordProperty("idle_connections", n);
}

TEST(Server, ServesHttpsWithAMadeCertificate) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tolva_tls_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
                    "' -days 1 -subj /CN=localhost >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ServerOptions o;
  o.host = "127.0.0.1";
  o.certFile = cert;
  o.keyFile = key;
  Server s(o, hello());
  s.Start();
  EXPECT_TRUE(s.Tls());

  net::io_context ioc;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.load_verify_file(cert);
  ctx.set_verify_mode(net::ssl::verify_peer);
  boost::beast::ssl_stream<boost::beast::tcp_stream> stream(ioc, ctx);
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.set_verify_callback(net::ssl::host_name_verification("localhost"));
  boost::beast::get_lowest_layer(stream).connect({net::ip::make_address("127.0.0.1"), s.Port()});
  stream.handshake(net::ssl::stream_base::client);
  namespace http = boost::beast::http;
  http::request<http::empty_body> req{http::verb::get, "/secure", 11};
  req.set(http::field::host, "localhost");
  http::write(stream, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "hello /secure");
  fs::remove_all(dir);

  // A missing key is a start-up failure, not a crash.
  ServerOptions bad = o;
  bad.keyFile = (dir / "none.pem").string();
  Server broken(bad, hello());
  EXPECT_THROW(broken.Listen(), std::exception);
}

// Started on a thread held to one or two cores, the server sizes its running handlers by those cores, not
// by the machine's.
TEST(Server, SizesItsPoolByTheCoresItMayRunOn) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  for (int n : {1, 2}) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int picked = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && picked < n; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &set), ++picked;
    }
    if (picked < n) continue;
    SCOPED_TRACE(n);
    ServerOptions o;
    o.host = "127.0.0.1";
    o.workers = 64;
    Server s(o, hello());
    bool pinned = false;
    std::thread([&] {
      pinned = sched_setaffinity(0, sizeof set, &set) == 0;
      if (pinned) s.Start();
    }).join();
    ASSERT_TRUE(pinned);
    EXPECT_EQ(s.Load().limit, n);
    testing::Client c(s.Port());
    EXPECT_EQ(c.Do("GET", "/ok").body, "hello /ok");
  }
}

// With a context per I/O thread the listener deals connections out in turn: every thread serves its share, and
// a connection stays on the thread it was given. With a listening socket per context the kernel deals them
// out by a hash of the addresses: 64 connections leave none of three threads without one but once in 10^11.
TEST(Server, AContextPerThreadSpreadsConnectionsOverTheThreads) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  struct Case {
    const char* name;
    std::optional<bool> perThread;
    int ioThreads;
    int pinnedTo;  // cores the server starts on; 0: as this process
    std::size_t threads;
    bool reusePort = false;
    int conns = 0;  // 0: two a thread
  };
  const Case cases[] = {
      {"asked for", true, 3, 0, 3},
      {"asked for, pinned", true, 0, 2, 2},
      {"a listener each", std::nullopt, 3, 0, 3, true, 64},
      {"a listener each, pinned", true, 0, 2, 2, true, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cpu_set_t set;
    CPU_ZERO(&set);
    int picked = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && picked < c.pinnedTo; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &set), ++picked;
    }
    // Pinning says something only where it leaves out some of the machine's cores.
    if (picked < c.pinnedTo || static_cast<unsigned>(c.pinnedTo) >= std::thread::hardware_concurrency()) continue;
    std::mutex mu;
    std::map<std::string, std::set<std::thread::id>> threadsOf;  // connection -> the threads that served it
    ServerOptions o;
    o.host = "127.0.0.1";
    o.ioThreads = c.ioThreads;
    o.contextPerThread = c.perThread;
    o.reusePort = c.reusePort;
    o.runInline = [](const Request&) { return true; };
    Server s(o, [&](ResponseWriter& w, Request& r) {
      {
        std::lock_guard lock(mu);
        threadsOf[r.path].insert(std::this_thread::get_id());
      }
      w.Write("ok");
    });
    bool started = false;
    std::thread([&] {
      if (c.pinnedTo > 0 && sched_setaffinity(0, sizeof set, &set) != 0) return;
      s.Start();
      started = true;
    }).join();
    ASSERT_TRUE(started);
    const int conns = c.conns > 0 ? c.conns : static_cast<int>(c.threads) * 2;
    std::vector<std::unique_ptr<testing::Client>> clients;
    for (int i = 0; i < conns; ++i) clients.push_back(std::make_unique<testing::Client>(s.Port()));
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < conns; ++i) ASSERT_EQ(clients[i]->Do("GET", "/c" + std::to_string(i)).body, "ok");
    }
    std::set<std::thread::id> all;
    std::lock_guard lock(mu);
    ASSERT_EQ(threadsOf.size(), static_cast<std::size_t>(conns));
    for (const auto& [conn, ids] : threadsOf) {
      EXPECT_EQ(ids.size(), 1u) << conn;
      all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), c.threads);
  }
}

// A listening socket per thread shares its port with its own kind: a second server asking for the same
// port must still be refused, whichever of the two asked for it.
// Sharing one context, the I/O threads stop at eight however many cores there are; a context each uses them all.
TEST(Server, DefaultIoThreadsFollowTheCoresAndTheModel) {
  const struct {
    unsigned cores;
    bool perThread;
    int want;
  } cases[] = {{0, false, 1}, {0, true, 1}, {1, false, 1}, {4, false, 4},  {8, false, 8},
               {15, false, 8}, {15, true, 15}, {64, false, 8}, {64, true, 64}};
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultIoThreads(c.cores, c.perThread), c.want) << c.cores << " cores, per thread " << c.perThread;
  }
}

TEST(Server, BusyPortIsReported) {
  const struct {
    bool firstReuses, secondReuses;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.firstReuses) + "/" + std::to_string(c.secondReuses));
    ServerOptions o;
    o.host = "127.0.0.1";
    o.ioThreads = 2;
    o.reusePort = c.firstReuses;
    Server first(o, hello());
    first.Listen();
    o.port = first.Port();
    o.reusePort = c.secondReuses;
    Server second(o, hello());
    bool refused = false;
    try {
      second.Listen();
    } catch (const std::exception&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    if (!refused) continue;  // connections would wait on the second's listeners, which never accept
    // The first still has the port to itself.
    first.Start();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(testing::Client(o.port).Do("GET", "/x").body, "hello /x");
  }
}

TEST(Server, LargeBodiesStreamAndKeepAliveContinues) {
  ServerOptions o;
  o.host = "127.0.0.1";
  Server s(o, [](ResponseWriter& w, Request& r) {
    if (r.path == "/big") {
      std::string piece(100000, 'x');
      for (int i = 0; i < 30; ++i) w.Write(piece);
      return;
    }
    w.Write("small");
  });
  s.Start();
  testing::Client c(s.Port());
  auto big = c.Do("GET", "/big");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 3000000u);
  EXPECT_EQ(big.header("transfer-encoding"), "chunked");
  EXPECT_EQ(c.Do("GET", "/after").body, "small");
}

// Requests served on the I/O thread must not wait for a slow reader: what the socket cannot take is sent
// later, in order, and the connection goes on with the next (here pipelined) request.
TEST(Server, InlineResponsesLargerThanTheSocketArriveWholeAndInOrder) {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.runInline = [](const Request& r) { return r.path.starts_with("/inline/"); };
  Server s(o, [](ResponseWriter& w, Request& r) {
    if (r.path.ends_with("/big")) {
      w.Header().Set("Content-Type", "text/plain");
      for (int i = 0; i < 40; ++i) w.Write(std::string(100000, static_cast<char>('a' + i % 26)));
      return;
    }
    w.Write("small " + r.path);
  });
  s.Start();
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += std::string(100000, static_cast<char>('a' + i % 26));

  testing::Client c(s.Port());
  c.Send("GET /inline/big HTTP/1.1\r\nHost: x\r\n\r\nGET /inline/small HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server meets a full socket
  auto big = c.Raw("");
  EXPECT_EQ(big.status, 200);
  EXPECT_TRUE(big.body == expected) << "body of " << big.body.size() << " bytes differs";
  auto small = c.Raw("");
  EXPECT_EQ(small.body, "small /inline/small");
  // Workers still serve the rest on the same connection.
  EXPECT_EQ(c.Do("GET", "/other").body, "small /other");
}

// A pre-stage waits on the server's I/O context (a timer here, a peer in the service) and hands its
// result to the handler, which then runs inline or on a worker as the request asks; other requests are not
// held up.
struct Text : Prepared {
  explicit Text(std::string t) : text(std::move(t)) {}
  std::string text;
};

TEST(Server, APrestageResumesTheRequestWithWhatItPrepared) {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.runInline = [](const Request& r) { return r.path.starts_with("/inline/"); };
  std::atomic<int> started{0};
  o.prestage.wants = [](const Request& r) { return r.query.find("pre=") != std::string::npos; };
  o.prestage.start = [&started](const Request& r, boost::asio::io_context& ioc, Prestage::Resume resume) {
    ++started;
    auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(200));
    std::string value = r.query.substr(r.query.find("pre=") + 4);
    timer->async_wait([timer, value, resume](boost::system::error_code) {
      resume(value == "none" ? nullptr : std::make_shared<const Text>(value));
    });
  };
  Server s(o, [](ResponseWriter& w, Request& r) {
    auto* prepared = dynamic_cast<const Text*>(r.prepared.get());
    w.Write(r.path + " " + (prepared ? prepared->text : std::string("-")));
  });
  s.Start();
  struct Case {
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"/inline/a?pre=x1", "/inline/a x1"},
      {"/worker/b?pre=x2", "/worker/b x2"},
      {"/worker/c?pre=none", "/worker/c -"},
      {"/worker/d", "/worker/d -"},
  };
  std::vector<std::thread> clients;
  std::vector<std::string> bodies(std::size(cases));
  const auto begun = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    clients.emplace_back([&, i] {
      testing::Client c(s.Port());
      bodies[i] = c.Do("GET", cases[i].target).body;
      // The connection goes on after a prepared request.
      if (std::string(cases[i].target).find("pre=") != std::string::npos) {
        EXPECT_EQ(c.Do("GET", "/after").body, "/after -");
      }
    });
  }
  for (auto& t : clients) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(bodies[i], cases[i].body) << cases[i].target;
  EXPECT_EQ(started, 3);
  // The three waits ran at once, on I/O threads that kept serving.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(550));
}

}  // namespace
}  // namespace zep
