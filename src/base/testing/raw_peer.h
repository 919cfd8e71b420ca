// A peer on 127.0.0.1 that speaks raw HTTP from a test's script, for the faults a real server never makes:
// each request head (up to its blank line, without it) goes to the answer function with the connection, which
// writes what it likes and returns whether the connection stays open. One thread per connection; counts them.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/loopback.h"

namespace base::testing {

class RawPeer {
 public:
  using Answer = std::function<bool(const std::string& head, int fd)>;
  explicit RawPeer(Answer answer, const std::string& what = "raw peer") : answer_(std::move(answer)) {
    const Loopback l = ListenLoopback(128, what);
    listener_ = l.fd;
    base_ = l.Base();
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RawPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    ::close(listener_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  const std::string& Base() const { return base_; }
  int Connections() const { return connections_.load(); }

  // Sends all of bytes; false when the connection is gone.
  static bool Send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      if (!answer_(head, fd)) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(mu_);
    open_.erase(std::find(open_.begin(), open_.end(), fd));
    ::close(fd);
  }

  Answer answer_;
  int listener_ = -1;
  std::string base_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
  std::atomic<int> connections_{0};
};

}  // namespace base::testing
