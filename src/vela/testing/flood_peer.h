// A peer for tests that answers with more than anyone should read: the head given, then a body of a given
// size, sent as long as the client reads. It counts the body bytes it got to send, so a test can tell that a
// client hung up after its cap instead of holding the whole answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <utility>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include "base/testing/loopback.h"

namespace vela::testing {

// Answers every request with the head (without its blank line) and a body of `size` bytes, in chunks when
// `chunked`.
class FloodPeer {
 public:
  FloodPeer(std::string head, std::size_t size, bool chunked)
      : head_(std::move(head)), size_(size), chunked_(chunked) {
    const base::testing::Loopback l = base::testing::ListenLoopback(16, "flood peer");
    listener_ = l.fd;
    base_ = l.Base();
    thread_ = std::thread([this] { serve(); });
  }
  ~FloodPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  const std::string& Base() const { return base_; }
  // After the client is done: the body bytes sent, over all connections, before the client hung up.
  std::size_t Sent() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

 private:
  // Connections one after the other: the kept-alive way may look at the head first and leave the answer to
  // libcurl, which connects anew.
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      flood(fd);
      ::close(fd);
    }
  }
  void flood(int fd) {
    timeval limit{60, 0};  // a safety net only
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string buf;
    char chunk[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    auto sendAll = [fd](std::string_view s) {
      while (!s.empty()) {
        const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    };
    const std::string piece(64 * 1024, 'x');
    bool ok = sendAll(head_ + "\r\n\r\n");
    for (std::size_t mine = 0; ok && mine < size_;) {
      if (chunked_) ok = sendAll("10000\r\n");
      ok = ok && sendAll(piece) && (!chunked_ || sendAll("\r\n"));
      if (ok) {
        mine += piece.size();
        sent_ += piece.size();
      }
    }
    if (ok && chunked_) sendAll("0\r\n\r\n");
  }

  std::string head_;
  std::size_t size_;
  bool chunked_;
  int listener_ = -1;
  std::string base_;
  std::thread thread_;
  std::size_t sent_ = 0;
};

// The process's peak resident memory in bytes since the last ResetPeakRss (VmHWM), 0 when unknown.
inline std::size_t PeakRss() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Starts the peak over from the memory in use now.
inline void ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace vela::testing
