// A loopback listener that stands for a database server that froze: it accepts connections and never
// says a word. Tests count the connections made to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>
#include "base/testing/loopback.h"

namespace sqo::testing {

// Holds the connections it accepts until told to let them go.
class SilentServer {
 public:
  SilentServer() {
    const base::testing::Loopback l = base::testing::ListenLoopback(64, "silent server");
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(c);
        changed_.notify_all();
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    LetGo();
  }
  int Port() const { return port_; }
  std::size_t Accepted() {
    std::lock_guard lock(mu_);
    return accepted_ + held_.size();
  }
  // True once n connections were made; the timeout only ends a failing run.
  bool WaitAccepted(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return accepted_ + held_.size() >= n; });
  }
  // Closes the connections held so far: their clients see the connection lost.
  void LetGo() {
    std::lock_guard lock(mu_);
    for (int c : held_) ::close(c);
    accepted_ += held_.size();
    held_.clear();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> held_;
  std::size_t accepted_ = 0;  // let go already
};

}  // namespace sqo::testing
