// A TCP forwarder on loopback that can stop passing bytes while keeping every connection open: to the client
// it looks like a server that froze (as under SIGSTOP), without stopping a database other tests share. It can
// also cut every connection and refuse new ones until restored, as a server that is being restarted.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zep/asio.h"

namespace faults {

class FreezableProxy {
 public:
  FreezableProxy(const std::string& host, unsigned short port)
      : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        target_(boost::asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host), port) {
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  ~FreezableProxy() {
    stopping_ = true;
    Thaw();
    // Wakes the accepting thread: closing a listener another thread waits on does not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    for (auto& p : pumps_) p.thread.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  // Connections let through to the server so far (those refused while cut do not count).
  std::size_t Connections() const { return connections_.load(); }

  // Resets every open connection; new ones are closed as soon as they arrive, until Restore.
  void Cut() {
    std::lock_guard lock(mu_);
    down_ = true;
    for (auto& s : sockets_) {
      boost::system::error_code ec;
      s->set_option(boost::asio::socket_base::linger(true, 0), ec);  // RST, as from a dead server
      ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    sockets_.clear();
  }
  void Restore() {
    std::lock_guard lock(mu_);
    down_ = false;
  }

  void Freeze() {
    std::lock_guard lock(mu_);
    frozen_ = true;
  }
  void Thaw() {
    {
      std::lock_guard lock(mu_);
      frozen_ = false;
    }
    thawed_.notify_all();
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  void acceptLoop() {
    while (!stopping_) {
      auto client = std::make_shared<Socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*client, ec);
      if (ec) return;
      {
        std::lock_guard lock(mu_);
        if (down_) {
          client->set_option(boost::asio::socket_base::linger(true, 0), ec);
          client->close(ec);
          continue;
        }
      }
      auto server = std::make_shared<Socket>(ioc_);
      server->connect(target_, ec);
      if (ec) continue;
      std::lock_guard lock(mu_);
      if (down_) {  // cut while this one was being connected
        client->set_option(boost::asio::socket_base::linger(true, 0), ec);
        client->close(ec);
        server->close(ec);
        continue;
      }
      ++connections_;
      sockets_.push_back(client);
      sockets_.push_back(server);
      reapPumps();
      // Once both ways are done the pair leaves the list and its sockets close with the last pump: a service
      // that opens and closes database connections by the thousand must not run this process out of descriptors.
      auto left = std::make_shared<std::atomic<int>>(2);
      auto finished = [this, client, server, left] {
        if (left->fetch_sub(1) != 1) return;
        std::lock_guard lock(mu_);
        std::erase_if(sockets_, [&](const std::shared_ptr<Socket>& s) { return s == client || s == server; });
      };
      startPump([this, client, server, finished] {
        pump(*client, *server);
        finished();
      });
      startPump([this, client, server, finished] {
        pump(*server, *client);
        finished();
      });
    }
  }

  template <typename F>
  void startPump(F run) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    pumps_.push_back({std::thread([run = std::move(run), done] {
                        run();
                        done->store(true);
                      }),
                      done});
  }
  // Joins the pumps that have ended (only the accepting thread starts them).
  void reapPumps() {
    std::erase_if(pumps_, [](Pump& p) {
      if (!p.done->load()) return false;
      p.thread.join();
      return true;
    });
  }

  // Copies from one side to the other; while frozen, what arrives is held back.
  void pump(Socket& from, Socket& to) {
    char buf[16384];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = from.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      {
        std::unique_lock lock(mu_);
        thawed_.wait(lock, [this] { return !frozen_; });
      }
      boost::asio::write(to, boost::asio::buffer(buf, n), ec);
      if (ec) break;
    }
    ::shutdown(to.native_handle(), SHUT_WR);
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint target_;
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable thawed_;
  bool frozen_ = false;
  bool down_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::vector<std::shared_ptr<Socket>> sockets_;
  struct Pump {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Pump> pumps_;
};

}  // namespace faults
