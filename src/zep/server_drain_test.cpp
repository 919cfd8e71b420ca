// Draining the server: requests in flight finish, nothing new is taken, and the wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "zep/asio.h"
#include "zep/server.h"
#include "zep/testing/http_client.h"

namespace zep {
namespace {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A handler that answers after `delay`, and tells when it has started.
struct Slow {
  std::chrono::milliseconds delay;
  std::atomic<int> started{0};
  HandlerFunc Func() {
    return [this](ResponseWriter& w, Request&) {
      ++started;
      std::this_thread::sleep_for(delay);
      w.Write("done");
    };
  }
};

bool connects(unsigned short port) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// With a listening socket per I/O thread, every one of them stops taking connections.
TEST(ServerDrain, RequestsInFlightFinishAndNewConnectionsAreRefused) {
  for (const bool reusePort : {false, true}) {
    SCOPED_TRACE(reusePort ? "a listener per thread" : "one listener");
    Slow slow{800ms};
    ServerOptions o;
    o.host = "127.0.0.1";
    o.ioThreads = 4;
    o.reusePort = reusePort;
    Server s(o, slow.Func());
    s.Start();
    const unsigned short port = s.Port();
    // One request is being handled; another has sent only half of its body.
    auto handled = std::async(std::launch::async, [port] { return testing::Client(port).Do("GET", "/a"); });
    testing::Client half(port);
    half.Send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");
    while (slow.started == 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);  // the half request's head has been read

    auto drained = std::async(std::launch::async, [&s] { return s.Drain(10s); });
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(connects(port)) << "a connection was taken while draining";
    auto second = half.Raw("67890");  // the rest of the body arrives during the drain
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "done");
    EXPECT_EQ(second.header("connection"), "close");
    auto first = handled.get();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "done");
    EXPECT_EQ(drained.get(), 0);
  }
}

TEST(ServerDrain, GivesUpAfterTheGraceTime) {
  Slow slow{3s};
  ServerOptions o;
  o.host = "127.0.0.1";
  Server s(o, slow.Func());
  s.Start();
  auto handled = std::async(std::launch::async, [port = s.Port()] { return testing::Client(port).Do("GET", "/a"); });
  while (slow.started == 0) std::this_thread::sleep_for(5ms);
  // Still running after the grace time: counted as left behind (the stop then waits for the handler).
  EXPECT_EQ(s.Drain(300ms), 1);
  handled.wait();
}

}  // namespace
}  // namespace zep
