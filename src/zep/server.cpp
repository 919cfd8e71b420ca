#include "zep/server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "act/act.h"
#include "zep/asio.h"
#include "zep/file_sender.h"
#include "zep/internal/request_parser.h"
#include "zep/worker_pool.h"

namespace zep {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
// Each connection is a strand of the one I/O context, named by its type: the type-erased default costs a copy
// and a virtual call at every step of every read. Its time limits are kept by the sweeper below, not by a
// timer per operation.
using ContextExecutor = net::strand<net::io_context::executor_type>;
using PlainStream = net::basic_stream_socket<tcp, ContextExecutor>;
using TlsStream = ssl::stream<PlainStream>;

namespace {

constexpr std::size_t kFlushThreshold = 64 * 1024;
constexpr std::size_t kBodyReadRoom = 64 * 1024;
constexpr std::size_t kIdleBufferRoom = 16 * 1024;
constexpr std::size_t kJoinLimit = 16 * 1024;  // a body up to this size is copied behind the head
// A body taken by a reader goes to a worker in pieces of about this size (plus one read): fewer hand-overs,
// and still little held per request.
constexpr std::size_t kPieceTarget = 256 * 1024;

std::string remoteText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The Date field changes once a second: each thread formats it when the second turns.
std::string_view currentHttpDate() {
  thread_local std::int64_t second = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (s != second) {
    text = HttpDate(now);
    second = s;
  }
  return text;
}

// A field with a line break would let a value smuggle headers.
bool safeField(std::string_view name, std::string_view value) {
  for (char c : name) {
    if (c == '\r' || c == '\n' || c == ':') return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n') return false;
  }
  return true;
}

bool isTextLike(std::string_view body) {
  std::size_t n = std::min<std::size_t>(body.size(), 512);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b)) return false;
  }
  return true;
}

}  // namespace

// Enforces the connections' time limits: each connection holds a deadline while an operation of its own is
// pending (none while its handler runs), and a sweep once a second shuts down the sockets past theirs, which
// ends their pending operation with an error. A timer per read would cost a timer-queue entry, its
// cancellation and one more completion per request.
class Sweeper {
 public:
  static constexpr std::int64_t kNone = INT64_MAX;
  struct Entry {
    int fd = -1;
    std::atomic<std::int64_t> deadline{kNone};  // steady_clock ticks
  };
  static std::int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  static std::int64_t after(std::chrono::seconds d) {
    return now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  }
  void Add(Entry* e) {
    std::lock_guard lock(mu_);
    entries_.insert(e);
  }
  // Called before the socket closes: a descriptor the sweep may shut down is never one already reused.
  void Remove(Entry* e) {
    std::lock_guard lock(mu_);
    entries_.erase(e);
  }
  void Sweep() {
    const std::int64_t t = now();
    std::lock_guard lock(mu_);
    for (Entry* e : entries_) {
      if (e->deadline.load(std::memory_order_relaxed) > t) continue;
      e->deadline.store(kNone, std::memory_order_relaxed);
      ::shutdown(e->fd, SHUT_RDWR);
    }
  }

 private:
  std::mutex mu_;
  std::unordered_set<Entry*> entries_;
};

struct ServerCore {
  ServerOptions opts;
  Sweeper sweeper;
  HandlerFunc handler;
  std::unique_ptr<WorkerPool> pool;
  internal::RequestParser::BodyLimitFunc bodyLimit;
  std::atomic<int> inFlight{0};  // requests from their complete head to the start of the next read
  std::atomic<bool> draining{false};
};

// What a session offers its response writer: blocking writes from a worker thread.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual bool WriteAll(const net::const_buffer* buffers, std::size_t n) = 0;
  // Whether SendFile can be used now, and the blocking send of a file range (false: the connection failed).
  virtual bool CanSendFile() const { return false; }
  virtual bool SendFile(int /*fd*/, std::int64_t /*offset*/, std::int64_t /*length*/) { return false; }
};

// Response writer of one request. Small bodies are buffered so that they go out with a Content-Length in one
// write; large ones are streamed (with the handler's Content-Length, or chunked).
class ConnWriter : public ResponseWriter, public FileSender {
 public:
  ConnWriter(Connection& conn, bool head, bool keepAlive, bool http11)
      : conn_(conn), head_(head), keepAlive_(keepAlive), http11_(http11) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (failed_ || data.empty()) return;
    if (!bodyAllowed()) return;
    written_ += data.size();
    if (head_) return;
    body_.append(data);
    if (body_.size() >= kFlushThreshold) flush(false);
  }
  int Status() const override { return status_; }
  void Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (!failed_) flush(false);
  }
  bool WriteFile(int fd, std::int64_t offset, std::int64_t length) override {
    if (status_ == 0) WriteHeader(200);
    if (failed_ || !bodyAllowed() || length <= 0) return true;  // as Write would: nothing goes out
    if (head_) {
      written_ += static_cast<std::size_t>(length);
      return true;
    }
    // Only a body of declared length leaves the file unframed; the head and anything buffered go first.
    if (!conn_.CanSendFile() || chunked_ || (!committed_ && !header_.Has("Content-Length"))) return false;
    flush(false);
    if (chunked_) return false;
    written_ += static_cast<std::size_t>(length);
    if (!failed_ && !conn_.SendFile(fd, offset, length)) {
      failed_ = true;
      keepAlive_ = false;
    }
    return true;
  }

  bool committed() const { return committed_; }
  bool failed() const { return failed_; }
  bool keepAlive() const { return keepAlive_; }
  // Drops what the handler left unsent, so an error page can replace it.
  void reset() {
    header_.clear();
    body_.clear();
    status_ = 0;
    written_ = 0;
  }
  void Finish() {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return;
    if (!committed_) {
      flush(true);
      return;
    }
    std::string tail;
    if (chunked_) {
      if (!body_.empty()) tail = chunkHeader(body_.size());
      tail += body_;
      if (!body_.empty()) tail += "\r\n";
      tail += "0\r\n\r\n";
    } else {
      tail = std::move(body_);
    }
    body_.clear();
    if (!tail.empty()) {
      net::const_buffer b = net::buffer(tail);
      send(&b, 1);
    }
    if (!chunked_ && declaredLength_ >= 0 && static_cast<long long>(written_) != declaredLength_) {
      keepAlive_ = false;  // the client would be out of step with the stream
    }
  }

 private:
  bool bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  static std::string chunkHeader(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx\r\n", n);
    return buf;
  }

  // The status line and the fields, into `out`, in one pass over the handler's fields: the framing fields the
  // server decides on are written here rather than set in the handler's header map first.
  void headerBlock(bool final, std::string& out) {
    bool hasType = false, hasDate = false;
    const std::string* cl = nullptr;
    for (const auto& [name, value] : header_.Fields()) {
      if (!hasType && beast::iequals(name, "Content-Type")) hasType = true;
      if (!hasDate && beast::iequals(name, "Date")) hasDate = true;
      if (!cl && beast::iequals(name, "Content-Length")) cl = &value;
    }
    std::string_view type;
    if (bodyAllowed() && !hasType && written_ > 0) {
      type = isTextLike(body_) ? "text/plain; charset=utf-8" : "application/octet-stream";
    }
    bool dropLength = false, dropCoding = false, dropConnection = false;
    declaredLength_ = -1;
    if (cl && !cl->empty()) {
      try {
        declaredLength_ = std::stoll(*cl);
      } catch (...) {
        dropLength = true;
      }
    }
    std::string length;
    if (!bodyAllowed()) {
      if (status_ != 304) dropLength = true;
    } else if (declaredLength_ < 0) {
      if (final) {
        length = std::to_string(written_);
        dropLength = true;
      } else if (http11_ && !head_) {
        chunked_ = true;
        dropCoding = true;
      } else {
        keepAlive_ = false;  // the end of the body is the end of the connection
      }
    }
    if (!keepAlive_) dropConnection = true;

    std::size_t size = 128 + type.size();
    for (const auto& [name, value] : header_.Fields()) size += name.size() + value.size() + 4;
    out.reserve(out.size() + size);
    const char status[] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', static_cast<char>('0' + status_ / 100),
                           static_cast<char>('0' + status_ / 10 % 10), static_cast<char>('0' + status_ % 10), ' '};
    out.append(status, sizeof status);
    out += StatusText(status_);
    out += "\r\n";
    auto field = [&out](std::string_view name, std::string_view value) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    };
    for (const auto& [name, value] : header_.Fields()) {
      if (!safeField(name, value)) continue;
      if (dropLength && beast::iequals(name, "Content-Length")) continue;
      if (dropCoding && beast::iequals(name, "Transfer-Encoding")) continue;
      if (dropConnection && beast::iequals(name, "Connection")) continue;
      field(name, value);
    }
    if (!type.empty()) field("Content-Type", type);
    if (!length.empty()) field("Content-Length", length);
    if (chunked_) field("Transfer-Encoding", "chunked");
    if (dropConnection) field("Connection", "close");
    if (!hasDate) field("Date", currentHttpDate());
    out += "\r\n";
  }

  void flush(bool final) {
    std::string head;
    if (!committed_) {
      headerBlock(final, head);
      committed_ = true;
      // A small whole answer goes out as one buffer.
      if (final && !head_ && !chunked_ && body_.size() <= kJoinLimit) {
        head += body_;
        body_.clear();
      }
    }
    std::string chunkHead;
    net::const_buffer bufs[4];
    std::size_t n = 0;
    if (!head.empty()) bufs[n++] = net::buffer(head);
    if (!body_.empty() && !head_) {
      if (chunked_) {
        chunkHead = chunkHeader(body_.size());
        bufs[n++] = net::buffer(chunkHead);
        bufs[n++] = net::buffer(body_);
        bufs[n++] = net::buffer("\r\n", 2);
      } else {
        bufs[n++] = net::buffer(body_);
      }
    }
    if (n > 0) send(bufs, n);
    body_.clear();
  }

  void send(const net::const_buffer* bufs, std::size_t n) {
    if (failed_) return;
    if (!conn_.WriteAll(bufs, n)) {
      failed_ = true;
      keepAlive_ = false;
    }
  }

  Connection& conn_;
  bool head_;
  bool keepAlive_;
  bool http11_;
  Headers header_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  long long declaredLength_ = -1;
  std::size_t written_ = 0;
  std::string body_;
};

template <typename Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, PlainStream>;

 public:
  template <typename... A>
  Session(ServerCore& core, std::string remote, A&&... streamArgs)
      : core_(core), remote_(std::move(remote)), stream_(std::forward<A>(streamArgs)...) {
    limit_.fd = sock().native_handle();
  }
  ~Session() override {
    endFlight();
    leaveSweep();
  }

  void Start() {
    core_.sweeper.Add(&limit_);
    registered_ = true;
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
  }

  bool WriteAll(const net::const_buffer* buffers, std::size_t n) override {
    // While a handler runs no operation of the session is pending, so the worker owns the socket: a plain
    // connection is written from here, which spares two thread hand-overs per response.
    if constexpr (!kTls) {
      IoVec iov(buffers, n);
      return inline_ ? writeNoWait(iov) : writeDirect(iov);
    }
    // A TLS stream keeps its state on its I/O thread; the write runs there and this worker waits for it. The
    // shared state outlives a give-up.
    struct Pending {
      std::vector<net::const_buffer> buffers;
      std::promise<beast::error_code> done;
    };
    auto pending = std::make_shared<Pending>();
    pending->buffers.assign(buffers, buffers + n);
    auto fut = pending->done.get_future();
    net::post(stream_.get_executor(), [self = this->shared_from_this(), pending] {
      self->arm(self->core_.opts.writeTimeout);
      net::async_write(self->stream_, pending->buffers, [self, pending](beast::error_code ec, std::size_t) {
        self->disarm();
        pending->done.set_value(ec);
      });
    });
    if (fut.wait_for(core_.opts.writeTimeout + std::chrono::seconds(5)) != std::future_status::ready) return false;
    return !fut.get();
  }

 private:
  PlainStream& sock() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // The time limit of the operation about to start; disarmed while the handler runs.
  void arm(std::chrono::seconds limit) {
    limit_.deadline.store(Sweeper::after(limit), std::memory_order_relaxed);
  }
  void disarm() { limit_.deadline.store(Sweeper::kNone, std::memory_order_relaxed); }
  // Before the socket closes (see Sweeper::Remove).
  void leaveSweep() {
    if (registered_) core_.sweeper.Remove(&limit_);
    registered_ = false;
  }

  enum class Sent { All, WouldBlock, Failed };

  // The few buffers of one write (a response writer passes at most four).
  struct IoVec {
    static constexpr std::size_t kMax = 4;
    iovec v[kMax];
    std::size_t n = 0;
    IoVec(const net::const_buffer* buffers, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        act::Assert(n < kMax, "zep.http: too many buffers in one write");
        if (buffers[i].size() > 0) v[n++] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
      }
    }
    std::size_t size() const { return n; }
    iovec& operator[](std::size_t i) { return v[i]; }
  };

  // Sends without waiting from iov[next] on; on return iov[next..] is what is left.
  Sent sendNow(IoVec& iov, std::size_t& next) {
    const int fd = sock().native_handle();
    while (next < iov.size()) {
      msghdr mh{};
      mh.msg_iov = &iov[next];
      mh.msg_iovlen = iov.size() - next;
      ssize_t n = ::sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::WouldBlock : Sent::Failed;
      }
      for (auto sent = static_cast<std::size_t>(n); sent > 0 && next < iov.size();) {
        if (sent >= iov[next].iov_len) {
          sent -= iov[next].iov_len;
          ++next;
        } else {
          iov[next].iov_base = static_cast<char*>(iov[next].iov_base) + sent;
          iov[next].iov_len -= sent;
          sent = 0;
        }
      }
    }
    return Sent::All;
  }

  // From a worker: waits for room with poll() until the write limit.
  bool writeDirect(IoVec& iov) {
    const auto deadline = std::chrono::steady_clock::now() + core_.opts.writeTimeout;
    std::size_t next = 0;
    for (;;) {
      switch (sendNow(iov, next)) {
        case Sent::All:
          return true;
        case Sent::Failed:
          return false;
        case Sent::WouldBlock:
          break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{sock().native_handle(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) < 0 && errno != EINTR) {
        return false;
      }
    }
  }

  bool CanSendFile() const override { return !kTls && !inline_; }

  // From a worker, like writeDirect: the kernel copies from the file; each 64 KiB sent renews the write limit.
  // A file that ends early fails the connection, which has promised the length.
  bool SendFile(int fd, std::int64_t offset, std::int64_t length) override {
    if constexpr (kTls) return false;
    beast::error_code ec;
    if (!sock().native_non_blocking()) sock().native_non_blocking(true, ec);
    if (ec) return false;
    // sendfile has no MSG_NOSIGNAL: to a peer gone it would raise SIGPIPE, which is held back in this thread for
    // the call and then taken off.
    struct PipeGuard {
      sigset_t pipe, old;
      PipeGuard() {
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old);
      }
      ~PipeGuard() {
        if (sigismember(&old, SIGPIPE)) return;
        sigset_t pending;
        const timespec zero{0, 0};
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) sigtimedwait(&pipe, nullptr, &zero);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
      }
    } guard;
    const int out = sock().native_handle();
    auto deadline = std::chrono::steady_clock::now() + core_.opts.writeTimeout;
    off_t at = static_cast<off_t>(offset);
    std::int64_t sinceRenewal = 0;
    while (length > 0) {
      ssize_t n = ::sendfile(out, fd, &at, static_cast<std::size_t>(std::min<std::int64_t>(length, 1 << 30)));
      if (n > 0) {
        length -= n;
        sinceRenewal += n;
        if (sinceRenewal >= static_cast<std::int64_t>(kFlushThreshold)) {
          deadline = std::chrono::steady_clock::now() + core_.opts.writeTimeout;
          sinceRenewal = 0;
        }
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) < 0 && errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  // On the I/O thread nothing may wait: what the socket does not take at once is kept, in order, and sent
  // asynchronously when the handler is done.
  bool writeNoWait(IoVec& iov) {
    std::size_t next = 0;
    if (backlog_.empty() && sendNow(iov, next) == Sent::Failed) return false;
    for (; next < iov.size(); ++next) backlog_.append(static_cast<const char*>(iov[next].iov_base), iov[next].iov_len);
    return true;
  }

  void begin() {
    if constexpr (kTls) {
      arm(core_.opts.readTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->close();
                                self->readHeader();
                              });
    } else {
      readHeader();
    }
  }

  // A drain waits for requests between these two points.
  void beginFlight() {
    if (!inFlight_) core_.inFlight.fetch_add(1, std::memory_order_relaxed);
    inFlight_ = true;
  }
  void endFlight() {
    if (inFlight_) core_.inFlight.fetch_sub(1, std::memory_order_relaxed);
    inFlight_ = false;
  }

  void readHeader() {
    endFlight();
    parser_.emplace(core_.bodyLimit);
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(core_.opts.headerLimit, UINT32_MAX)));
    // One deadline covers the idle wait, the headers and the body of the request.
    arm(core_.opts.readTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               self->guard([&] { self->onHeader(ec); });
                             });
  }

  // Nothing raised while reading or answering one connection may leave it: the connection closes, the fault is
  // logged and the server goes on.
  template <typename F>
  void guard(F&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      act::Log(std::string("zep.http: connection ") + remote_ + " dropped: " + e.what());
      close();
    } catch (...) {
      act::Log("zep.http: connection " + remote_ + " dropped");
      close();
    }
  }

  void onHeader(beast::error_code ec) {
    if (ec) return onReadError(ec);
    beginFlight();
    Request& req = parser_->request();
    if (req.path == "*") {
      // OPTIONS * asks about the server as a whole; no handler has anything to add.
      return answer(200, {}, parser_->keep_alive() && parser_->is_done());
    }
    if (core_.opts.bodyReader) {
      if (auto reader = core_.opts.bodyReader(req)) return startStream(std::move(reader));
    }
    if (beast::iequals(req.headers.Get("Expect"), "100-continue") && !parser_->is_done()) {
      // The client waits for leave to send its body.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue),
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->guard([&] { self->readBody(); });
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return onRequest();
    // Beast reads at most the buffer's free room at a time, which after a small head is a few hundred bytes:
    // a body would arrive in thousands of reads. Room for 64 KiB makes it a few.
    if (buffer_.capacity() < kBodyReadRoom) buffer_.reserve(kBodyReadRoom);
    bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->guard([&] {
        if (ec) return self->onReadError(ec);
        self->onRequest();
      });
    });
  }

  // A body taken by a reader: one read of the socket, its piece on a worker, and only then the next read, so at
  // most one piece waits per connection and no worker waits for the client. Each read has the read limit.
  void startStream(std::unique_ptr<BodyReader> reader) {
    disarm();
    parser_->StreamBody();
    keepAlive_ = parser_->keep_alive();
    auto req = std::make_shared<Request>(std::move(parser_->request()));
    req->remoteAddr = remote_;
    req->tls = kTls;
    http11_ = req->versionMajor > 1 || (req->versionMajor == 1 && req->versionMinor >= 1);
    const bool expect = beast::iequals(req->headers.Get("Expect"), "100-continue") && !parser_->is_done();
    reader_ = std::move(reader);
    streamReq_ = req;
    onWorker([self = this->shared_from_this(), req, expect] {
      const bool go = self->reader_->Start(*req);
      net::dispatch(self->stream_.get_executor(), [self, go, expect] {
        self->guard([&] {
          if (!go) return self->finishStream(BodyReader::End::Stopped);
          if (!expect) return self->readPiece();
          // The client waits for leave to send its body, which it gets only once the reader has taken it.
          static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          self->arm(self->core_.opts.writeTimeout);
          net::async_write(self->stream_, net::buffer(kContinue), [self](beast::error_code ec, std::size_t) {
            self->disarm();
            if (ec) return self->dropStream();
            self->guard([&] { self->readPiece(); });
          });
        });
      });
    });
  }

  // Reads while more of the body is at hand, up to a piece worth a worker's turn, then hands it over.
  void readPiece() {
    if (parser_->is_done()) return deliverPiece();
    if (buffer_.capacity() < kBodyReadRoom) buffer_.reserve(kBodyReadRoom);
    arm(core_.opts.readTimeout);
    bhttp::async_read_some(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec,
                                                                                         std::size_t) {
      self->guard([&] {
        self->disarm();
        if (ec == bhttp::error::body_limit) return self->finishStream(BodyReader::End::TooLarge);
        if (ec) {
          self->reader_.reset();
          self->streamReq_.reset();
          return self->onReadError(ec);
        }
        // More of the body already waiting in the socket joins this piece; what has come goes on at once when
        // nothing more is there (the reader may have to judge it before the client sends more).
        beast::error_code aec;
        if (!self->parser_->is_done() && self->parser_->PieceSize() < kPieceTarget &&
            self->sock().available(aec) > 0 && !aec) {
          return self->readPiece();
        }
        self->deliverPiece();
      });
    });
  }

  void deliverPiece() {
    std::string piece = parser_->TakePiece();
    if (piece.empty()) return parser_->is_done() ? finishStream(BodyReader::End::Complete) : readPiece();
    onWorker([self = this->shared_from_this(), piece = std::move(piece)] {
      const bool more = self->reader_->Piece(piece);
      net::dispatch(self->stream_.get_executor(), [self, more] {
        self->guard([&] { more ? self->readPiece() : self->finishStream(BodyReader::End::Stopped); });
      });
    });
  }

  // The reader writes the answer on a worker, as a handler would.
  void finishStream(BodyReader::End end) {
    bodyLeft_ = !parser_->is_done();
    if (bodyLeft_) keepAlive_ = false;  // the answer says so
    readerEnd_ = end;
    auto req = std::move(streamReq_);
    parser_.reset();
    if (buffer_.capacity() > kIdleBufferRoom) buffer_.shrink_to_fit();
    onWorker([self = this->shared_from_this(), req] { self->handle(*req); });
  }

  void onWorker(std::function<void()> step) {
    auto self = this->shared_from_this();
    if (!core_.pool->TryPost([self, step = std::move(step)] { self->guard(step); })) {
      reader_.reset();
      streamReq_.reset();
      answer(503, "Service Unavailable", false);
    }
  }

  void dropStream() {
    reader_.reset();
    streamReq_.reset();
    close();
  }

  // The answer went before the whole body was read. Closing at once would reset the connection, which can take
  // the answer with it before the client reads it: the sending side is shut first and what the client still
  // sends is read and dropped, up to a bound and for a few seconds.
  void lingerClose() {
    beast::error_code ec;
    sock().shutdown(tcp::socket::shutdown_send, ec);
    arm(std::chrono::seconds(5));
    auto left = std::make_shared<std::size_t>(256 * 1024);
    auto sink = std::make_shared<std::array<char, 16 * 1024>>();
    struct Drop {
      std::shared_ptr<Session> self;
      std::shared_ptr<std::size_t> left;
      std::shared_ptr<std::array<char, 16 * 1024>> sink;
      void operator()(beast::error_code ec = {}, std::size_t n = 0) {
        if (ec || n >= *left) return self->close();
        *left -= n;
        self->sock().async_read_some(net::buffer(*sink), std::move(*this));
      }
    };
    Drop{this->shared_from_this(), left, sink}(beast::error_code{}, 0);
  }

  void onReadError(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset) {
      return close();
    }
    if (ec == bhttp::error::body_limit) return answer(413, "Request Entity Too Large", false);
    if (ec == bhttp::error::header_limit) return answer(431, "Request Header Fields Too Large", false);
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
      if (ec == bhttp::error::partial_message) return close();
      return answer(400, "Bad Request", false);
    }
    close();
  }

  void onRequest() {
    disarm();
    // An idle connection keeps no body-sized buffer (what is left of a pipelined request stays).
    if (buffer_.capacity() > kIdleBufferRoom) buffer_.shrink_to_fit();
    keepAlive_ = parser_->keep_alive();
    {
      Request& r = parser_->request();
      r.remoteAddr = remote_;
      r.tls = kTls;
      http11_ = r.versionMajor > 1 || (r.versionMajor == 1 && r.versionMinor >= 1);
    }
    if constexpr (!kTls) {
      if (core_.opts.prestage.wants && core_.opts.prestage.wants(parser_->request())) return prepare();
      if (core_.opts.runInline && core_.opts.runInline(parser_->request())) {
        Request req(std::move(parser_->request()));
        parser_.reset();
        inline_ = true;
        handle(req);
        return;
      }
    }
    auto req = std::make_shared<Request>(std::move(parser_->request()));
    parser_.reset();
    toWorker(std::move(req));
  }

  void toWorker(std::shared_ptr<Request> req) {
    auto self = this->shared_from_this();
    if (!core_.pool->TryPost([self, req] { self->guard([&] { self->handle(*req); }); })) {
      answer(503, "Service Unavailable", false);
    }
  }

  // The pre-stage runs on this I/O thread; nothing of the session is pending meanwhile. The request goes on
  // from here once it resumes.
  void prepare() {
    auto req = std::make_shared<Request>(std::move(parser_->request()));
    parser_.reset();
    auto& ioc = static_cast<net::io_context&>(net::query(stream_.get_executor(), net::execution::context));
    auto self = this->shared_from_this();
    core_.opts.prestage.start(*req, ioc, [self, req](std::shared_ptr<const Prepared> prepared) {
      net::dispatch(self->stream_.get_executor(), [self, req, prepared = std::move(prepared)]() mutable {
        req->prepared = std::move(prepared);
        self->guard([&] {
          if (self->core_.opts.runInline && self->core_.opts.runInline(*req)) {
            self->inline_ = true;
            self->handle(*req);
          } else {
            self->toWorker(std::move(req));
          }
        });
      });
    });
  }

  // Runs on a worker thread, or on the I/O thread for an inline request.
  void handle(Request& req) {
    if (core_.draining.load(std::memory_order_relaxed)) keepAlive_ = false;
    ConnWriter w(*this, req.method == "HEAD", keepAlive_, http11_);
    try {
      if (reader_) {
        reader_->Finish(w, req, readerEnd_);
      } else {
        core_.handler(w, req);
      }
    } catch (const std::exception& e) {
      act::Log("zep.http: handler failed: " + act::Clip(e.what()));
      if (w.committed()) {
        keepAlive_ = false;
      } else {
        w.reset();
        Error(w, "Internal Server Error", 500);
      }
    } catch (...) {
      act::Log("zep.http: handler failed");
      if (!w.committed()) {
        w.reset();
        Error(w, "Internal Server Error", 500);
      }
      keepAlive_ = false;
    }
    w.Finish();
    const bool again = !w.failed() && w.keepAlive() && keepAlive_ && !core_.draining.load(std::memory_order_relaxed);
    if (reader_) {
      reader_.reset();
      if (std::exchange(bodyLeft_, false)) return w.failed() ? close() : lingerClose();
    }
    if (inline_) {
      inline_ = false;
      if (!backlog_.empty()) return sendBacklog(again);
    }
    // Nothing of the session is pending, so the next read can be started from this thread; its completion
    // runs on the strand. This spares waking an I/O thread only to start it.
    if (again) {
      readHeader();
    } else {
      close();
    }
  }

  void sendBacklog(bool again) {
    arm(core_.opts.writeTimeout);
    net::async_write(stream_, net::buffer(backlog_),
                     [self = this->shared_from_this(), again](beast::error_code ec, std::size_t) {
                       self->backlog_.clear();
                       if (ec || !again) return self->close();
                       self->readHeader();
                     });
  }

  // A short answer of the server's own; text empty: no body. The connection stays open only when asked to.
  void answer(int code, const std::string& text, bool keepOpen) {
    auto msg = std::make_shared<std::string>();
    *msg = "HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) + "\r\nDate: " +
           HttpDate(std::chrono::system_clock::now()) + "\r\n";
    if (!text.empty()) *msg += "Content-Type: text/plain; charset=utf-8\r\n";
    if (!keepOpen) *msg += "Connection: close\r\n";
    std::string body = text.empty() ? std::string() : text + "\n";
    *msg += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    arm(core_.opts.writeTimeout);
    net::async_write(stream_, net::buffer(*msg),
                     [self = this->shared_from_this(), msg, keepOpen](beast::error_code ec, std::size_t) {
                       if (ec || !keepOpen) return self->close();
                       self->guard([&] { self->readHeader(); });
                     });
  }

  void close() {
    beast::error_code ec;
    leaveSweep();
    sock().shutdown(tcp::socket::shutdown_both, ec);
    sock().close(ec);
  }

  ServerCore& core_;
  std::string remote_;
  Stream stream_;
  Sweeper::Entry limit_;
  bool registered_ = false;
  beast::flat_buffer buffer_;
  std::optional<internal::RequestParser> parser_;
  bool keepAlive_ = true;
  bool http11_ = true;
  bool inline_ = false;   // the current request is served on the I/O thread
  bool inFlight_ = false;  // counted in core_.inFlight
  std::string backlog_;  // what an inline response could not send at once
  // A request whose body goes to a reader: the reader, its request head, how the body ended, and whether some
  // of the body was left unread (the connection then ends after the answer).
  std::unique_ptr<BodyReader> reader_;
  std::shared_ptr<Request> streamReq_;
  BodyReader::End readerEnd_ = BodyReader::End::Complete;
  bool bodyLeft_ = false;
};

struct Server::Impl {
  ServerCore core;
  // One I/O context run by all the I/O threads: whichever thread is on a core takes the next ready
  // connection, so one preempted thread holds none of them up.
  net::io_context ioc;
  std::optional<net::steady_timer> sweep;
  std::optional<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable stopped;
  bool running = false;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

  void sweepEachSecond() {
    sweep->expires_after(std::chrono::seconds(1));
    sweep->async_wait([this](beast::error_code ec) {
      if (ec) return;
      core.sweeper.Sweep();
      sweepEachSecond();
    });
  }

  // On the acceptor's strand, where its accept loop runs.
  void closeAcceptor() {
    if (!acceptor) return;
    net::post(acceptor->get_executor(), [this] {
      beast::error_code ec;
      acceptor->close(ec);
    });
  }

  void accept() {
    acceptor->async_accept(net::make_strand(ioc), [this](beast::error_code ec, PlainStream socket) {
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors and the like: wait a little instead of spinning.
        auto timer =
            std::make_shared<net::steady_timer>(acceptor->get_executor(), std::chrono::milliseconds(50));
        timer->async_wait([this, timer](beast::error_code) { accept(); });
        return;
      }
      beast::error_code rec;
      auto ep = socket.remote_endpoint(rec);
      std::string remote = rec ? std::string() : remoteText(ep);
      socket.set_option(tcp::no_delay(true), rec);
      if (tls) {
        std::make_shared<Session<TlsStream>>(core, std::move(remote), std::move(socket), *tls)->Start();
      } else {
        std::make_shared<Session<PlainStream>>(core, std::move(remote), std::move(socket))->Start();
      }
      accept();
    });
  }
};

Server::Server(ServerOptions options, HandlerFunc handler) : impl_(std::make_unique<Impl>()) {
  impl_->core.opts = std::move(options);
  impl_->core.handler = std::move(handler);
  const auto& o = impl_->core.opts;
  if (o.bodyLimitFor) {
    impl_->core.bodyLimit = [f = o.bodyLimitFor, dflt = o.bodyLimit](const Request& r) {
      std::size_t n = f(r.path);
      return n ? n : dflt;
    };
  } else {
    impl_->core.bodyLimit = [dflt = o.bodyLimit](const Request&) { return dflt; };
  }
}

Server::~Server() { Stop(); }

void Server::Listen() {
  auto& o = impl_->core.opts;
  if (!o.certFile.empty() && !o.keyFile.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    impl_->tls->use_certificate_chain_file(o.certFile, ec);
    act::Assert(!ec, "tls: cannot load certificate '" + o.certFile + "': " + ec.message());
    impl_->tls->use_private_key_file(o.keyFile, ssl::context::pem, ec);
    act::Assert(!ec, "tls: cannot load private key '" + o.keyFile + "': " + ec.message());
  }
  beast::error_code ec;
  tcp::endpoint ep;
  if (o.host.empty()) {
    ep = tcp::endpoint(tcp::v6(), o.port);
  } else {
    auto addr = net::ip::make_address(o.host, ec);
    act::Assert(!ec, "listen: invalid address '" + o.host + "'");
    ep = tcp::endpoint(addr, o.port);
  }
  // Its own strand: the accept loop and the close at a stop never run at once on two I/O threads.
  auto& acc = impl_->acceptor.emplace(net::make_strand(impl_->ioc));
  acc.open(ep.protocol(), ec);
  if (ec && o.host.empty()) {  // no IPv6 on this host: all IPv4 interfaces
    ep = tcp::endpoint(tcp::v4(), o.port);
    ec.clear();
    acc.open(ep.protocol(), ec);
  }
  act::Assert(!ec, "listen: " + ec.message());
  if (ep.protocol() == tcp::v6()) acc.set_option(net::ip::v6_only(false), ec);
  acc.set_option(net::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  act::Assert(!ec, "listen tcp :" + std::to_string(o.port) + ": bind: " + ec.message());
  acc.listen(net::socket_base::max_listen_connections, ec);
  act::Assert(!ec, "listen: " + ec.message());
}

std::uint16_t Server::Port() const {
  return impl_->acceptor ? impl_->acceptor->local_endpoint().port() : 0;
}
bool Server::Tls() const { return impl_->tls.has_value(); }

void Server::Start() {
  if (!impl_->acceptor) Listen();
  auto& o = impl_->core.opts;
  WorkerPool::Options po;
  po.threads = std::max(1, o.workers);
  po.running = o.runningWorkers > 0 ? o.runningWorkers
                                    : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  po.queueLimit = o.queueLimit;
  po.idleSeconds = WorkerPool::MachineIdleSeconds;
  impl_->core.pool = std::make_unique<WorkerPool>(po);
  const int ioThreads =
      o.ioThreads > 0 ? o.ioThreads : DefaultIoThreads(std::thread::hardware_concurrency());
  impl_->work.emplace(net::make_work_guard(impl_->ioc));
  impl_->sweep.emplace(impl_->ioc);
  impl_->sweepEachSecond();
  impl_->accept();
  {
    std::lock_guard lock(impl_->mu);
    impl_->running = true;
  }
  for (int i = 0; i < ioThreads; ++i) {
    impl_->threads.emplace_back([&ctx = impl_->ioc] {
      // A fault that escapes a completion handler ends that handler's connection, never the I/O thread.
      for (;;) {
        try {
          ctx.run();
          return;
        } catch (const std::exception& e) {
          act::Log(std::string("zep.http: I/O thread recovered from: ") + e.what());
        } catch (...) {
          act::Log("zep.http: I/O thread recovered from an unknown fault");
        }
      }
    });
  }
}

void Server::Run() {
  Start();
  std::unique_lock lock(impl_->mu);
  impl_->stopped.wait(lock, [this] { return !impl_->running; });
}

void Server::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->running) return;
    impl_->running = false;
  }
  impl_->stopped.notify_all();
  impl_->closeAcceptor();
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  impl_->threads.clear();
  impl_->core.pool.reset();
}

int Server::Drain(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->running) return 0;
  }
  impl_->core.draining = true;
  impl_->closeAcceptor();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int left = 0;
  while ((left = impl_->core.inFlight.load()) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return left;
}

WorkerPool::Load Server::Load() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running && impl_->core.pool ? impl_->core.pool->CurrentLoad() : WorkerPool::Load{};
}

int DefaultIoThreads(unsigned cores) { return static_cast<int>(std::clamp(cores / 2, 2u, 4u)); }

void RaiseOpenFilesLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace zep
