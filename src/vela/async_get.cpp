// The asynchronous half of the fast way: a GET sent on an I/O context without holding a thread while the
// peer answers.
#include "vela/internal/quick_get.h"

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zep/asio.h"

namespace vela::internal {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kIdlePerPeer = 64;
// Calls in flight to one peer at once. They hold no worker, but each holds a socket and its answer: a peer
// that stops answering must not gather them without bound. Past it a call goes the general way, where the
// peer's share of the workers applies.
constexpr int kInFlightPerPeer = 256;

// Connections kept open between calls, per peer, as a service of the context, closed when it shuts down. The
// context's threads all take and return them.
class IdlePool : public net::execution_context::service {
 public:
  using key_type = IdlePool;
  static inline net::execution_context::id id;
  explicit IdlePool(net::execution_context& ctx) : service(ctx) {}
  // A kept connection to the peer into `socket`; false when there is none.
  bool Take(const std::string& authority, tcp::socket& socket) {
    std::lock_guard lock(mu_);
    auto& idle = byPeer_[authority];
    if (idle.empty()) return false;
    socket = std::move(idle.back());
    idle.pop_back();
    return true;
  }
  void Keep(const std::string& authority, tcp::socket&& socket) {
    std::lock_guard lock(mu_);
    auto& idle = byPeer_[authority];
    if (idle.size() < kIdlePerPeer) idle.push_back(std::move(socket));
  }
  // A place for one more call to the peer; false when kInFlightPerPeer are in flight.
  bool Enter(const std::string& authority) {
    std::lock_guard lock(mu_);
    int& n = inFlight_[authority];
    if (n >= kInFlightPerPeer) return false;
    ++n;
    return true;
  }
  void Leave(const std::string& authority) {
    std::lock_guard lock(mu_);
    if (auto it = inFlight_.find(authority); it != inFlight_.end() && it->second > 0) --it->second;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mu_);
    byPeer_.clear();
  }
  std::mutex mu_;
  std::map<std::string, std::vector<tcp::socket>> byPeer_;
  std::map<std::string, int> inFlight_;  // kept through shutdown: calls destroyed then still leave
};

IdlePool& idlePool(net::io_context& ioc) {
  return net::use_service<IdlePool>(ioc);
}

class Call : public std::enable_shared_from_this<Call> {
 public:
  Call(net::io_context& ioc, HttpRequest req, PlainGet plain,
       std::function<void(std::shared_ptr<const ReceivedAnswer>)> done)
      : ioc_(ioc),
        strand_(net::make_strand(ioc)),
        socket_(ioc),
        timer_(ioc),
        req_(std::move(req)),
        plain_(std::move(plain)),
        done_(std::move(done)) {}
  // Made only once Enter gave the call its place.
  ~Call() { idlePool(ioc_).Leave(plain_.authority); }

  // Runs on the caller's thread: only the start time is taken here, and every step, the arming of the time
  // limit among them, runs on the call's strand.
  void Begin() {
    started_ = Clock::now();
    net::post(strand_, [self = shared_from_this()] { self->start(); });
  }

 private:
  void start() {
    timer_.expires_at(started_ + req_.timeout);
    timer_.async_wait(net::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->finished_) return;
      self->timedOut_ = true;
      boost::system::error_code ignored;
      self->socket_.close(ignored);  // the pending operation ends with an error and reports the time out
    }));
    if (idlePool(ioc_).Take(plain_.authority, socket_)) {
      reused_ = true;
      return write();
    }
    connect();
  }

  void connect() {
    // Cleared so that failed() tries again at most once: an error on the new connection ends the
    // call.
    reused_ = false;
    boost::system::error_code ec;
    const auto address = net::ip::make_address(plain_.host, ec);
    const unsigned long port = std::stoul(plain_.port);
    // make_address parses literal addresses and looks up no names, so a host name ends here with
    // null. The port is checked before the cast below, which would turn 70000 into 4464.
    if (ec || port > 65535) return finish(nullptr);
    socket_ = tcp::socket(ioc_);
    socket_.async_connect(
        tcp::endpoint(address, static_cast<unsigned short>(port)),
        net::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
          if (ec) return self->failed();
          boost::system::error_code ignored;
          self->socket_.set_option(tcp::no_delay(true), ignored);
          self->write();
        }));
  }

  void write() {
    // The buffer points into plain_.text without copying it, so the Call must outlive the write;
    // the captured `self` sees to that.
    net::async_write(
        socket_, net::buffer(plain_.text),
        net::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
          if (ec) return self->failed();
          self->read();
        }));
  }

  void read() {
    socket_.async_read_some(
        net::buffer(chunk_),
        net::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (ec) return self->failed();
          switch (self->scan_.Feed(std::string_view(self->chunk_.data(), n))) {
            case AnswerScan::State::Done: {
              auto answer = std::make_shared<ReceivedAnswer>();
              answer->resp = self->scan_.Take();
              if (self->scan_.Keep())
                idlePool(self->ioc_).Keep(self->plain_.authority, std::move(self->socket_));
              return self->finish(std::move(answer));
            }
            case AnswerScan::State::Declined:
              return self->finish(nullptr);
            case AnswerScan::State::TooLarge: {
              auto answer = std::make_shared<ReceivedAnswer>();
              answer->failure = TooLarge(self->req_, self->scan_.Cap());
              return self->finish(std::move(answer));
            }
            case AnswerScan::State::More:
              return self->read();
          }
        }));
  }

  void failed() {
    if (timedOut_) {
      auto answer = std::make_shared<ReceivedAnswer>();
      answer->failure = TimedOut(
          req_, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_),
          scan_.Received());
      return finish(std::move(answer));
    }
    // A kept connection the peer closed while it was idle fails before any answer: once more on a new one.
    if (reused_ && scan_.Received() == 0) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      return connect();
    }
    finish(nullptr);
  }

  void finish(std::shared_ptr<const ReceivedAnswer> answer) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    if (socket_.is_open()) socket_.close(ignored);
    auto done = std::move(done_);
    done(std::move(answer));
  }

  net::io_context& ioc_;
  // The context has several threads: the call's steps, its time limit among them, run one at a time.
  net::strand<net::io_context::executor_type> strand_;
  tcp::socket socket_;
  net::steady_timer timer_;
  HttpRequest req_;
  PlainGet plain_;
  std::function<void(std::shared_ptr<const ReceivedAnswer>)> done_;
  AnswerScan scan_;
  std::array<char, 16384> chunk_{};
  Clock::time_point started_;
  bool reused_ = false;
  bool timedOut_ = false;
  bool finished_ = false;
};

}  // namespace

void StartAsyncGet(boost::asio::io_context& ioc, HttpRequest req, const PlainGet* plain,
                   std::function<void(std::shared_ptr<const ReceivedAnswer>)> done) {
  if (plain == nullptr || !idlePool(ioc).Enter(plain->authority)) {
    net::post(ioc, [done = std::move(done)] { done(nullptr); });
    return;
  }
  std::make_shared<Call>(ioc, std::move(req), *plain, std::move(done))->Begin();
}

}  // namespace vela::internal
