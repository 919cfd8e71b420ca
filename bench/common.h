// What the bench programs share: failing with a message, and opening a TCP connection to the service.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

// Ends the program with status 1 and "<program>: what: why" on standard error.
[[noreturn]] inline void Fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what.c_str(), why.c_str());
  std::exit(1);
}

// A connected TCP socket to host (an IPv4 address) and port; the program ends when it cannot be had.
inline int Dial(const std::string& host, int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (s < 0 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Fail("connect", std::strerror(errno));
  }
  return s;
}

}  // namespace bench
