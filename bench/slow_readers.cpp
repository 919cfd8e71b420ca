// The client side of scripts/bench slowread: many connections each ask for one large file and then read a little
// of it now and then, as a slow or hostile reader would. Prints "ready N" once every answer's head has arrived
// (each must be 200), runs for SECONDS, then prints "open N closed N bytes N" and exits.
//
//   slow_readers HOST PORT PATH CONNECTIONS INTERVAL_SECONDS BYTES_PER_READ SECONDS
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::Fail;

struct Reader {
  int fd = -1;
  std::string head;  // until the blank line
  bool headDone = false;
  bool closed = false;
  Clock::time_point next;
  long long bytes = 0;
};

// Takes up to `limit` bytes that are there now; false when the server closed the connection.
bool take(Reader& r, long long limit) {
  static char buf[64 * 1024];
  while (limit > 0) {
    ssize_t n = ::recv(r.fd, buf, static_cast<std::size_t>(std::min<long long>(limit, sizeof buf)), MSG_DONTWAIT);
    if (n > 0) {
      r.bytes += n;
      limit -= n;
      if (!r.headDone) {
        r.head.append(buf, static_cast<std::size_t>(n));
        if (r.head.find("\r\n\r\n") != std::string::npos) {
          if (r.head.compare(0, 12, "HTTP/1.1 200") != 0) Fail("answer", r.head.substr(0, r.head.find('\r')));
          r.headDone = true;
        }
      }
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) Fail("usage", "HOST PORT PATH CONNECTIONS INTERVAL_SECONDS BYTES_PER_READ SECONDS");
  const std::string host = argv[1], path = argv[3];
  const int port = std::atoi(argv[2]), conns = std::atoi(argv[4]);
  const auto interval = std::chrono::seconds(std::atoi(argv[5]));
  const long long perRead = std::atoll(argv[6]);
  const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[7]));

  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) Fail("address", host);
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";

  std::vector<Reader> readers(static_cast<std::size_t>(conns));
  const auto start = Clock::now();
  for (int i = 0; i < conns; ++i) {
    Reader& r = readers[static_cast<std::size_t>(i)];
    r.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (r.fd < 0) Fail("socket", std::strerror(errno));
    int small = 64 * 1024;  // a reader's window stays small, so the server's side of the socket fills
    ::setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::connect(r.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect", std::strerror(errno));
    if (::send(r.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      Fail("send", std::strerror(errno));
    }
    // The reads are spread over the interval.
    r.next = start + interval * (i + 1) / conns;
  }
  // Every head first: the server has then taken every request.
  for (int ready = 0; ready < conns;) {
    ready = 0;
    for (Reader& r : readers) {
      if (!r.headDone && !r.closed) {
        pollfd p{r.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && !take(r, 4096)) r.closed = true;
      }
      if (r.closed) Fail("connection", "closed before its answer's head");
      ready += r.headDone;
    }
    if (Clock::now() > end) Fail("heads", std::to_string(ready) + " of " + std::to_string(conns) + " arrived");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("ready %d\n", conns);
  std::fflush(stdout);

  while (Clock::now() < end) {
    const auto now = Clock::now();
    for (Reader& r : readers) {
      if (r.closed || now < r.next) continue;
      if (!take(r, perRead)) r.closed = true;
      r.next = now + interval;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int open = 0, closed = 0;
  long long bytes = 0;
  for (Reader& r : readers) {
    (r.closed ? closed : open) += 1;
    bytes += r.bytes;
    ::close(r.fd);
  }
  std::printf("open %d closed %d bytes %lld\n", open, closed, bytes);
  return 0;
}
