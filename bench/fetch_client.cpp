// The client side of scripts/bench dl: downloads one large file again and again over kept-open connections for
// a fixed time and prints "<downloads per second> <MB per second>". wrk parses every body through 8 KiB reads
// and curl's command line writes through 16 KiB: both made the client the slower side for a 100 MB file. Here a
// body is read 1 MiB at a time and dropped; every answer must be 200 with the expected length.
//
//   fetch_client HOST PORT PATH BYTES CONNECTIONS SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::Fail;

struct Job {
  std::string host, path;
  int port = 0;
  std::int64_t bytes = 0;
  Clock::time_point end;
  std::atomic<std::int64_t> done{0};
};

void reader(Job& j) {
  constexpr std::size_t kRoom = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kRoom]);
  const std::string request = "GET " + j.path + " HTTP/1.1\r\nHost: " + j.host + "\r\n\r\n";
  int s = bench::Dial(j.host, j.port);
  while (Clock::now() < j.end) {
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      Fail("send", std::strerror(errno));
    }
    // The head, then the rest of the body counted as it arrives.
    std::string head;
    std::size_t headEnd;
    std::int64_t have = 0;
    for (;;) {
      ssize_t n = ::recv(s, buf.get(), kRoom, 0);
      if (n <= 0) Fail("recv", n == 0 ? "connection closed" : std::strerror(errno));
      head.append(buf.get(), static_cast<std::size_t>(n));
      if ((headEnd = head.find("\r\n\r\n")) != std::string::npos) {
        have = static_cast<std::int64_t>(head.size() - headEnd - 4);
        head.resize(headEnd + 2);
        break;
      }
    }
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) Fail("answer", head);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto cl = lower.find("\r\ncontent-length:");
    if (cl == std::string::npos || std::strtoll(head.c_str() + cl + 17, nullptr, 10) != j.bytes) {
      Fail("answer", "not of " + std::to_string(j.bytes) + " bytes: " + head);
    }
    while (have < j.bytes) {
      ssize_t n = ::recv(s, buf.get(), static_cast<std::size_t>(std::min<std::int64_t>(kRoom, j.bytes - have)), 0);
      if (n <= 0) Fail("recv", n == 0 ? "connection closed" : std::strerror(errno));
      have += n;
    }
    j.done.fetch_add(1);
  }
  ::close(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: fetch_client HOST PORT PATH BYTES CONNECTIONS SECONDS\n");
    return 2;
  }
  Job j;
  j.host = argv[1];
  j.port = std::atoi(argv[2]);
  j.path = argv[3];
  j.bytes = std::atoll(argv[4]);
  const int conns = std::max(1, std::atoi(argv[5]));
  const int seconds = std::max(1, std::atoi(argv[6]));
  const auto begin = Clock::now();
  j.end = begin + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < conns; ++t) threads.emplace_back([&j] { reader(j); });
  for (auto& t : threads) t.join();
  // Downloads still running at the deadline finish; the time counts until the last one ends.
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const double n = static_cast<double>(j.done.load());
  std::printf("%.3f %.1f\n", n / elapsed, n * static_cast<double>(j.bytes) / elapsed / 1e6);
  return 0;
}
