// Hostile requests against the server: oversized heads, smuggled bodies, markup in redirects, bodies over
// their cap. After each the server must answer, and keep answering others.
#include <gtest/gtest.h>

#include <string>

#include "zep/mux.h"
#include "zep/server.h"
#include "zep/testing/http_client.h"

namespace zep {
namespace {

// The reply gives the body's size and the Host value, so one line shows how the server framed and
// routed a request: five body bytes posted to /p with Host x give "POST /p body=5 host=x".
HandlerFunc echo() {
  return [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write(r.method + " " + r.path + " body=" + std::to_string(r.body.size()) + " host=" + r.headers.Get("Host"));
  };
}

// Owns a server that is already serving once constructed. Local() leaves the port at 0, so each
// test gets a free one and must ask server.Port() for it.
struct Started {
  explicit Started(ServerOptions o, HandlerFunc h = echo()) : server(std::move(o), std::move(h)) { server.Start(); }
  static ServerOptions Local() {
    ServerOptions o;
    o.host = "127.0.0.1";
    return o;
  }
  Server server;
};

// Sends bytes on a new connection and reads until the server closes it.
std::string exchange(unsigned short port, const std::string& bytes) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), port});
  net::write(sock, net::buffer(bytes));
  std::string out;
  boost::system::error_code ec;
  // The read ends with an error once the connection closes. Taking it in ec keeps it from
  // throwing, and out still holds all that arrived before.
  net::read(sock, net::dynamic_buffer(out), ec);
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search goes on one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void expectStillServing(unsigned short port) {
  // A connection of its own, because a refused request has its connection closed by the server.
  testing::Client c(port);
  auto r = c.Do("GET", "/alive");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /alive body=0 host=localhost");
}

TEST(ServerAbuse, OversizedHeadsAnswer431AndTheServerLives) {
  Started s(Started::Local());
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"field value over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Foo: " + std::string(70000, 'a') + "\r\n\r\n"},
      {"field name", "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": v\r\n\r\n"},
      {"request line", "GET /" + std::string(2 << 20, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"many fields", [] {
         std::string r = "GET / HTTP/1.1\r\nHost: x\r\n";
         // 5000 short fields come to about 54 KB, well under the 1 MiB head limit, so it is their
         // number that has to be refused.
         for (int i = 0; i < 5000; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }()},
      {"whole head over 1 MiB", [] {
         std::string r = "GET / HTTP/1.1\r\nHost: x\r\n";
         // Each value stays under 64 KiB, but 20 of 60,000 bytes make 1,200,000, more than the
         // 1,048,576 of headerLimit.
         for (int i = 0; i < 20; ++i) r += "X-" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
         return r + "\r\n";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::Client client(s.server.Port());
    auto r = client.Raw(c.request);
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.header("connection"), "close");
    expectStillServing(s.server.Port());
  }
  // Fields up to 64 KiB are served (65,534 bytes once ended the process).
  for (std::size_t n : {65533u, 65534u, 65536u}) {
    // 65,536 is exactly 64 KiB, so the limit itself is still allowed.
    testing::Client ok(s.server.Port());
    EXPECT_EQ(ok.Do("GET", "/fits", {{"X-Foo", std::string(n, 'a')}}).status, 200) << n;
  }
}

TEST(ServerAbuse, BodiesFramedByAnythingButChunkedAreRefusedAndNotReadAsRequests) {
  Started s(Started::Local());
  // A complete request placed where the body would start. A server that took the POST as having no
  // body and read on would answer it as a second request.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const char* codings[] = {"gzip", "identity", "chunked, gzip", "xchunked", "gzip, chunked", "chunked, chunked"};
  for (const char* te : codings) {
    SCOPED_TRACE(te);
    std::string got = exchange(
        s.server.Port(), std::string("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + te + "\r\n\r\n" + smuggled);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    // One status line in everything received until the close means that only the POST was
    // answered.
    EXPECT_EQ(count(got, "HTTP/1.1 "), 1u) << "the smuggled request was answered: " << got;
  }
  {
    SCOPED_TRACE("chunked with a Content-Length");
    testing::Client c(s.server.Port());
    // The chunked body is well formed, so the 400 has to come from the two contradicting framing
    // headers.
    auto r = c.Raw("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(r.status, 400);
  }
  // A sole chunked coding (in any case) frames the body, and the connection goes on.
  testing::Client c(s.server.Port());
  auto r = c.Raw("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /p body=5 host=x");
  // Runs on the same connection: it succeeds only if the chunked body was consumed exactly to its
  // end, with nothing left over or taken too much.
  EXPECT_EQ(c.Do("GET", "/next").body, "GET /next body=0 host=localhost");
}

TEST(ServerAbuse, AbsoluteFormTargetsAndOptionsStar) {
  Started s(Started::Local());
  testing::Client c(s.server.Port());
  // The authority in the target wins over the Host header "other", and the query is split from the
  // path.
  auto r = c.Raw("GET http://example.test:8080/api/x?q=1 HTTP/1.1\r\nHost: other\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /api/x body=0 host=example.test:8080");
  // The scheme is matched without regard to case, and a target without a path becomes "/".
  r = c.Raw("GET HTTP://example.test HTTP/1.1\r\nHost: other\r\n\r\n");
  EXPECT_EQ(r.body, "GET / body=0 host=example.test");
  r = c.Raw("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  // The echo handler would have written a line, so an empty body shows that the server answered by
  // itself.
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-length"), "0");
  EXPECT_EQ(c.Do("GET", "/after").status, 200);  // kept alive
  testing::Client bad(s.server.Port());
  EXPECT_EQ(bad.Raw("GET * HTTP/1.1\r\nHost: x\r\n\r\n").status, 400);
}

TEST(ServerAbuse, BodiesOverTheirCapGet413) {
  ServerOptions o = Started::Local();
  o.bodyLimit = 1000;
  // Returning 0 falls back to bodyLimit, so /api keeps 1000 bytes while /upload gets 5000.
  o.bodyLimitFor = [](const std::string& path) -> std::size_t { return path == "/upload" ? 5000 : 0; };
  Started s(o);
  struct Case {
    const char* what;
    std::string path;
    std::size_t size;
    bool chunked;
    int status;
  };
  // In the last case %75 is "u". Its 4000 bytes pass only if the cap is looked up by the decoded
  // path; the raw one would get the cap of 1000.
  const Case cases[] = {
      {"at the cap", "/api", 1000, false, 200},
      {"over the cap", "/api", 1001, false, 413},
      {"chunked over the cap", "/api", 1500, true, 413},
      {"larger cap of its path", "/upload", 4000, false, 200},
      {"over the larger cap", "/upload", 5001, true, 413},
      {"path reached through an escape", "/%75pload", 4000, false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::Client client(s.server.Port());
    std::string body(c.size, 'b');
    testing::Response r;
    if (c.chunked) {
      char len[32];
      // Chunk sizes are hexadecimal: 1500 bytes are announced as "5dc".
      std::snprintf(len, sizeof len, "%zx", body.size());
      r = client.Raw("POST " + c.path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + len + "\r\n" +
                     body + "\r\n0\r\n\r\n");
    } else {
      r = client.Do("POST", c.path, {}, body);
    }
    EXPECT_EQ(r.status, c.status);
  }
  expectStillServing(s.server.Port());
}

TEST(ServerAbuse, RedirectsCarryAnEncodedLocationAndNoMarkup) {
  Mux mux;
  mux.Handle("/", echo());
  mux.Handle("/tree/", echo());
  Started s(Started::Local(), mux.AsHandler());
  struct Case {
    const char* target;
    const char* location;
  };
  // The targets mix encoded and raw markup, dot segments and doubled slashes. "//evil.test/.."
  // must become "/", since a Location starting with two slashes would name another host.
  const Case cases[] = {
      {"/x/..%2f%0a%3Cscript%3Ealert(1)%3C%2Fscript%3E", "/%0A%3Cscript%3Ealert%281%29%3C/script%3E"},
      {"/a/../%22%27%00x", "/%22%27%00x"},
      {"/tree", "/tree/"},
      {"/a//b?x=%22%3C\"<>", "/a/b?x=%22%3C%22%3C%3E"},
      {"//evil.test/..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    testing::Client client(s.server.Port());
    auto r = client.Raw(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("location"), c.location);
    // The search starts at 1 to skip the "<" that opens the link; the next "<" must then belong to
    // "</a>".
    EXPECT_EQ(r.body.find('<', 1), r.body.find("</a>")) << r.body;  // the only markup is the link's own
    EXPECT_EQ(r.body.find("script>"), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace zep
