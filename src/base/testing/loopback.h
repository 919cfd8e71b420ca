// A listening socket on 127.0.0.1 at a free port, for tests that stand in for a peer or a server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace base::testing {

struct Loopback {
  int fd = -1;
  std::uint16_t port = 0;
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Raises std::runtime_error(what + ": cannot listen") when the socket cannot be had.
inline Loopback ListenLoopback(int backlog, const std::string& what = "loopback") {
  Loopback l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(l.fd, backlog) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l.fd >= 0) ::close(l.fd);
    throw std::runtime_error(what + ": cannot listen");
  }
  l.port = ntohs(a.sin_port);
  return l;
}

}  // namespace base::testing
