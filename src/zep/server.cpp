#include "zep/server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <deque>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "act/act.h"
#include "base/ascii.h"
#include "zep/asio.h"
#include "zep/file_sender.h"
#include "zep/internal/date_cache.h"
#include "zep/internal/request_parser.h"
#include "zep/worker_pool.h"

namespace zep {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
// On the shared context each connection is a strand of it, named by its type: the type-erased default costs a
// copy and a virtual call at every step of every read. With a context per thread, the one thread that runs a
// connection's context already keeps its steps apart, and a plain connection goes without the strand (a lock
// and a hand-over at every step). The time limits are kept by the sweeper below, not by a timer per operation.
using ContextExecutor = net::strand<net::io_context::executor_type>;
using PlainStream = net::basic_stream_socket<tcp, ContextExecutor>;
using DirectStream = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using TlsStream = ssl::stream<PlainStream>;

namespace {

constexpr std::size_t kFlushThreshold = 64 * 1024;
constexpr std::size_t kBodyReadRoom = 64 * 1024;
constexpr std::size_t kIdleBufferRoom = 16 * 1024;
constexpr std::size_t kJoinLimit = 16 * 1024;  // a body up to this size is copied behind the head
// What a connection's output queue holds before a handler writing more waits for the client: a response
// written at once is handed over whole (the handler held it anyway), a streamed one is held to this much.
constexpr std::size_t kOutCap = 1 << 20;
constexpr std::size_t kOutPieces = 64;
constexpr std::int64_t kFileChunk = 64 * 1024;      // a file's bytes through TLS, per connection
constexpr std::int64_t kSendFileSlice = 1 << 30;    // one sendfile call
constexpr std::int64_t kPumpSlice = 4 << 20;        // file bytes an I/O thread sends before others get a turn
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
  thread_local internal::DateCache cache;
  return cache.At(std::chrono::system_clock::now());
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
  PipeGuard(const PipeGuard&) = delete;
  PipeGuard& operator=(const PipeGuard&) = delete;
};

}  // namespace

// Enforces the connections' time limits: each connection holds a deadline while an operation of its own is
// pending (none while its handler runs), and a sweep once a second shuts down the sockets past theirs, which
// ends their pending operation with an error. A timer per read would cost a timer-queue entry, its
// cancellation and one more completion per request.
// The sweep also keeps the minimum rate of a response the server waits on the client to take: counted in
// windows from the moment the server first waits, each window must carry its share, so a client cannot hold a
// connection by taking a few bytes now and then.
class Sweeper {
 public:
  static constexpr std::int64_t kNone = INT64_MAX;
  struct Entry {
    int fd = -1;
    std::atomic<std::int64_t> deadline{kNone};  // steady_clock ticks
    std::atomic<std::uint64_t> sent{0};          // response bytes the socket took while the server waited
    std::atomic<std::int64_t> rateFrom{kNone};   // start of the current rate window; kNone: not waiting
    std::atomic<std::uint64_t> sentFrom{0};      // `sent` at rateFrom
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
  // Returns how many connections were cut off for the rate (minBytes 0: no minimum).
  std::uint64_t Sweep(std::uint64_t minBytes, std::chrono::seconds window) {
    const std::int64_t t = now();
    const std::int64_t span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(window).count();
    std::uint64_t slow = 0;
    std::lock_guard lock(mu_);
    for (Entry* e : entries_) {
      if (e->deadline.load(std::memory_order_relaxed) <= t) {
        e->deadline.store(kNone, std::memory_order_relaxed);
        ::shutdown(e->fd, SHUT_RDWR);
        continue;
      }
      if (minBytes == 0) continue;
      std::int64_t from = e->rateFrom.load(std::memory_order_acquire);
      if (from == kNone || t - from < span) continue;
      const std::uint64_t sent = e->sent.load(std::memory_order_relaxed);
      if (sent - e->sentFrom.load(std::memory_order_relaxed) < minBytes) {
        e->rateFrom.store(kNone, std::memory_order_relaxed);
        e->deadline.store(kNone, std::memory_order_relaxed);
        ::shutdown(e->fd, SHUT_RDWR);
        ++slow;
        continue;
      }
      if (e->rateFrom.compare_exchange_strong(from, t)) e->sentFrom.store(sent, std::memory_order_relaxed);
    }
    return slow;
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
  std::atomic<bool> stopping{false};  // a handler waiting for room in its connection's output gives up
  std::atomic<std::uint64_t> slowClients{0};
};

// What a session offers its response writer. A response leaves the handler as soon as it is handed over:
// what the socket does not take at once is kept, in order, and sent by the I/O threads.
class Connection {
 public:
  virtual ~Connection() = default;
  // Sends the parts in order; may move from them. Never waits. False: the connection failed.
  virtual bool Send(std::string* parts, std::size_t n) = 0;
  // Waits until what is queued is under its cap, so that a handler streaming a body holds a bounded part of it
  // (a response handed over in one piece is taken whole: the handler held it anyway). False: the connection
  // failed.
  virtual bool Room() = 0;
  // Sends a range of the open file (the descriptor stays the caller's); the file is never read whole into
  // memory. False: the connection failed.
  virtual bool SendFile(int fd, std::int64_t offset, std::int64_t length) = 0;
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
  // Every file range is taken: the connection sends it from the file, on the I/O threads when the socket
  // cannot take it at once.
  bool WriteFile(int fd, std::int64_t offset, std::int64_t length) override {
    if (status_ == 0) WriteHeader(200);
    if (failed_ || !bodyAllowed() || length <= 0) return true;  // as Write would: nothing goes out
    written_ += static_cast<std::size_t>(length);
    if (head_) return true;
    flush(false);  // the head, which decides the framing, and anything buffered go first
    if (failed_) return true;
    if (chunked_) {
      std::string size = chunkHeader(static_cast<std::size_t>(length));
      send(&size, 1);
    }
    if (!failed_ && !conn_.SendFile(fd, offset, length)) {
      failed_ = true;
      keepAlive_ = false;
    }
    if (chunked_) {
      std::string end = "\r\n";
      send(&end, 1);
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
    if (!tail.empty()) send(&tail, 1);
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

  // The status line and the fields, into `out`, with `extra` bytes of room behind them: one pass over the
  // handler's fields to find the ones the framing depends on and the size, one to copy them. The framing
  // fields the server decides on are written here rather than set in the handler's header map first.
  void headerBlock(bool final, std::string& out, std::size_t extra) {
    bool hasType = false, hasDate = false;
    const std::string* cl = nullptr;
    std::size_t size = 0;
    for (const auto& [name, value] : header_.Fields()) {
      size += name.size() + value.size() + 4;
      // Names of other lengths cannot be these: most fields are passed over without a comparison.
      if (name.size() == 4) {
        hasDate = hasDate || base::EqualFoldASCII(name, "Date");
      } else if (name.size() == 12) {
        hasType = hasType || base::EqualFoldASCII(name, "Content-Type");
      } else if (name.size() == 14 && !cl && base::EqualFoldASCII(name, "Content-Length")) {
        cl = &value;
      }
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
    char lengthText[24];
    std::string_view length;
    if (!bodyAllowed()) {
      if (status_ != 304) dropLength = true;
    } else if (declaredLength_ < 0) {
      if (final) {
        const auto end = std::to_chars(lengthText, lengthText + sizeof lengthText, written_).ptr;
        length = std::string_view(lengthText, static_cast<std::size_t>(end - lengthText));
        dropLength = true;
      } else if (http11_ && !head_) {
        chunked_ = true;
        dropCoding = true;
      } else {
        keepAlive_ = false;  // the end of the body is the end of the connection
      }
    }
    if (!keepAlive_) dropConnection = true;
    const std::string_view date = hasDate ? std::string_view() : currentHttpDate();
    const std::string_view reason = StatusText(status_);

    // The most this can take: every field kept, and each of the server's own.
    size += 13 + reason.size() + 2 + type.size() + 16 + length.size() + 18 + 28 + 19 + date.size() + 8 + 2;
    const std::size_t start = out.size();
    out.reserve(start + size + extra);
    out.resize(start + size);
    char* at = out.data() + start;
    auto put = [&at](std::string_view text) {
      if (text.empty()) return;  // an empty view may have no data at all
      std::memcpy(at, text.data(), text.size());
      at += text.size();
    };
    auto field = [&put](std::string_view name, std::string_view value) {
      put(name);
      put(": ");
      put(value);
      put("\r\n");
    };
    const char status[] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', static_cast<char>('0' + status_ / 100),
                           static_cast<char>('0' + status_ / 10 % 10), static_cast<char>('0' + status_ % 10), ' '};
    put(std::string_view(status, sizeof status));
    put(reason);
    put("\r\n");
    for (const auto& [name, value] : header_.Fields()) {
      if (!safeField(name, value)) continue;
      if (dropLength && name.size() == 14 && base::EqualFoldASCII(name, "Content-Length")) continue;
      if (dropCoding && name.size() == 17 && base::EqualFoldASCII(name, "Transfer-Encoding")) continue;
      if (dropConnection && name.size() == 10 && base::EqualFoldASCII(name, "Connection")) continue;
      field(name, value);
    }
    if (!type.empty()) field("Content-Type", type);
    if (!length.empty()) field("Content-Length", length);
    if (chunked_) field("Transfer-Encoding", "chunked");
    if (dropConnection) field("Connection", "close");
    if (!date.empty()) field("Date", date);
    put("\r\n");
    out.resize(static_cast<std::size_t>(at - out.data()));
  }

  void flush(bool final) {
    // A body streamed in pieces waits for the client to take the earlier ones.
    if (!final && !failed_ && !conn_.Room()) {
      failed_ = true;
      keepAlive_ = false;
      return;
    }
    std::string parts[4];
    std::size_t n = 0;
    if (!committed_) {
      // A small whole answer goes out as one buffer.
      const bool join = final && !head_ && body_.size() <= kJoinLimit;
      headerBlock(final, parts[0], join ? body_.size() : 0);
      committed_ = true;
      if (join && !chunked_) {
        parts[0] += body_;
        body_.clear();
      }
      n = 1;
    }
    if (!body_.empty() && !head_) {
      if (chunked_) {
        parts[n++] = chunkHeader(body_.size());
        parts[n++] = std::move(body_);
        parts[n++] = "\r\n";
      } else {
        parts[n++] = std::move(body_);
      }
    }
    body_.clear();
    if (n > 0) send(parts, n);
  }

  void send(std::string* parts, std::size_t n) {
    if (failed_) return;
    if (!conn_.Send(parts, n)) {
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
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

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

  bool Send(std::string* parts, std::size_t n) override {
    std::size_t first = 0, skip = 0;  // parts[first] from byte `skip` on is what is left
    if constexpr (!kTls) {
      // While nothing of the response waits, the handler's thread owns the socket: what it takes at once is
      // written from here, which spares two thread hand-overs per response.
      if (outIdle()) {
        switch (sendNow(parts, n, first, skip)) {
          case Sent::All:
            return true;
          case Sent::Failed:
            return failOut();
          case Sent::WouldBlock:
          case Sent::Unsupported:
            break;
        }
      }
    }
    std::unique_lock lock(outMu_);
    if (outFailed_) return false;
    for (std::size_t i = first; i < n; ++i) {
      std::string bytes = std::move(parts[i]);
      if (i == first && skip > 0) bytes.erase(0, skip);
      if (bytes.empty()) continue;
      outBytes_ += bytes.size();
      out_.emplace_back(std::move(bytes));
    }
    kick();
    return true;
  }

  bool SendFile(int fd, std::int64_t offset, std::int64_t length) override {
    if constexpr (!kTls) {
      if (outIdle()) {
        switch (sendFileNow(fd, offset, length, kSendFileSlice)) {
          case Sent::All:
            return true;
          case Sent::Failed:
            return failOut();
          case Sent::WouldBlock:
          case Sent::Unsupported:
            break;
        }
      }
    }
    // The descriptor is the handler's, closed when it returns: the queue keeps a copy of its own.
    Piece piece;
    piece.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (piece.fd < 0) return failOut();
    piece.offset = offset;
    piece.length = length;
    std::unique_lock lock(outMu_);
    if (outFailed_) return false;
    out_.push_back(std::move(piece));
    kick();
    return true;
  }

  // The I/O thread never waits.
  bool Room() override {
    std::unique_lock lock(outMu_);
    if (inline_) return !outFailed_;
    while (!outFailed_ && (outBytes_ > kOutCap || out_.size() > kOutPieces)) {
      if (core_.stopping.load(std::memory_order_relaxed)) return false;
      outCv_.wait_for(lock, std::chrono::seconds(1));
    }
    return !outFailed_;
  }

 private:
  auto& sock() {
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

  enum class Sent { All, WouldBlock, Failed, Unsupported };

  // Sends parts[first..] (parts[first] from byte `skip` on) without waiting; on return they are what is left.
  Sent sendNow(const std::string* parts, std::size_t n, std::size_t& first, std::size_t& skip) {
    constexpr std::size_t kMaxIov = 8;
    const int fd = sock().native_handle();
    for (;;) {
      while (first < n && skip >= parts[first].size()) {
        ++first;
        skip = 0;
      }
      if (first == n) return Sent::All;
      iovec v[kMaxIov];
      std::size_t c = 0;
      for (std::size_t i = first; i < n && c < kMaxIov; ++i) {
        const std::size_t from = i == first ? skip : 0;
        if (parts[i].size() > from) v[c++] = {const_cast<char*>(parts[i].data()) + from, parts[i].size() - from};
      }
      msghdr mh{};
      mh.msg_iov = v;
      mh.msg_iovlen = c;
      ssize_t k = ::sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::WouldBlock : Sent::Failed;
      }
      for (auto left = static_cast<std::size_t>(k); left > 0;) {
        const std::size_t room = parts[first].size() - skip;
        if (left >= room) {
          left -= room;
          ++first;
          skip = 0;
        } else {
          skip += left;
          left = 0;
        }
      }
    }
  }

  // The kernel copies from the file without waiting, at most `slice` bytes; offset and length advance by what
  // was sent. A file that ends early fails the connection, which has promised the length. Unsupported: the
  // bytes go through a buffer instead.
  Sent sendFileNow(int fd, std::int64_t& offset, std::int64_t& length, std::int64_t slice) {
    beast::error_code ec;
    if (!sock().native_non_blocking()) sock().native_non_blocking(true, ec);
    if (ec) return Sent::Failed;
    PipeGuard guard;
    const int out = sock().native_handle();
    off_t at = static_cast<off_t>(offset);
    while (length > 0 && slice > 0) {
      ssize_t n = ::sendfile(out, fd, &at, static_cast<std::size_t>(std::min({length, slice, kSendFileSlice})));
      if (n > 0) {
        length -= n;
        slice -= n;
        offset = at;
        continue;
      }
      if (n == 0) return Sent::Failed;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::WouldBlock;
      if (errno == EINVAL || errno == ENOSYS) return Sent::Unsupported;
      return Sent::Failed;
    }
    return length == 0 ? Sent::All : Sent::WouldBlock;
  }

  // A piece of a response waiting for the socket: bytes, or a range of an open file (fd >= 0, owned).
  struct Piece {
    std::string bytes;
    int fd = -1;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    bool buffered = false;  // the file's bytes go through chunk_ (TLS, or no sendfile for this file)
    Piece() = default;
    explicit Piece(std::string b) : bytes(std::move(b)) {}
    Piece(Piece&& o) noexcept
        : bytes(std::move(o.bytes)), fd(std::exchange(o.fd, -1)), offset(o.offset), length(o.length),
          buffered(o.buffered) {}
    Piece& operator=(Piece&&) = delete;
    ~Piece() {
      if (fd >= 0) ::close(fd);
    }
  };

  // Whether nothing of the response is queued or on its way, so that the handler's thread may write.
  bool outIdle() {
    std::lock_guard lock(outMu_);
    return !outFailed_ && !pumping_ && out_.empty();
  }
  // The handler's thread found the connection broken.
  bool failOut() {
    std::lock_guard lock(outMu_);
    outFailed_ = true;
    return false;
  }

  // Under outMu_: starts sending the queue on the I/O threads unless that runs already. The rate window opens
  // here, when the server first waits on the client.
  void kick() {
    if (pumping_ || out_.empty()) return;
    pumping_ = true;
    limit_.sentFrom.store(limit_.sent.load(std::memory_order_relaxed), std::memory_order_relaxed);
    limit_.rateFrom.store(Sweeper::now(), std::memory_order_release);
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->pump(); });
  }

  // On the strand: sends the front of the queue, then comes back for the next piece.
  void pump() {
    try {
      Piece* front = nullptr;
      {
        std::unique_lock lock(outMu_);
        if (outFailed_) return;
        if (out_.empty()) return outDone(lock);
        front = &out_.front();
      }
      if (front->fd < 0) return pumpBytes();
      if constexpr (!kTls) {
        if (!front->buffered) return pumpSendFile(*front);
      }
      pumpBuffered(*front);
    } catch (const std::exception& e) {
      act::Log(std::string("zep.http: connection ") + remote_ + " dropped: " + e.what());
      outBroken();
    }
  }

  // The leading byte pieces in one write; a response writer's head and body go out together.
  void pumpBytes() {
    sending_.clear();
    {
      std::lock_guard lock(outMu_);
      for (const Piece& p : out_) {
        if (p.fd >= 0 || sending_.size() == kOutPieces) break;
        sending_.push_back(net::buffer(p.bytes));
      }
    }
    arm(core_.opts.writeTimeout);
    net::async_write(stream_, sending_, [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      self->disarm();
      if (ec) return self->outBroken();
      self->limit_.sent.fetch_add(n, std::memory_order_relaxed);
      {
        std::lock_guard lock(self->outMu_);
        for (std::size_t i = 0; i < self->sending_.size(); ++i) {
          self->outBytes_ -= self->out_.front().bytes.size();
          self->out_.pop_front();
        }
      }
      self->sending_.clear();
      self->outCv_.notify_all();
      self->pump();
    });
  }

  // A file range on a plain connection: the kernel copies what the socket takes, then the strand waits for
  // room. A slice at a time, so that a fast client does not keep the I/O thread to itself.
  void pumpSendFile(Piece& p) {
    const std::uint64_t before = static_cast<std::uint64_t>(p.length);
    const Sent r = sendFileNow(p.fd, p.offset, p.length, kPumpSlice);
    limit_.sent.fetch_add(before - static_cast<std::uint64_t>(p.length), std::memory_order_relaxed);
    auto self = this->shared_from_this();
    switch (r) {
      case Sent::All:
        popFront();
        return pump();
      case Sent::Failed:
        return outBroken();
      case Sent::Unsupported:
        p.buffered = true;
        return pumpBuffered(p);
      case Sent::WouldBlock:
        break;
    }
    if (before != static_cast<std::uint64_t>(p.length)) {
      // The slice was used up: others get their turn before this connection goes on.
      net::post(stream_.get_executor(), [self] { self->pump(); });
      return;
    }
    arm(core_.opts.writeTimeout);
    sock().async_wait(tcp::socket::wait_write, [self](beast::error_code ec) {
      self->disarm();
      if (ec) return self->outBroken();
      self->pump();
    });
  }

  // A file range read into one bounded buffer per connection, written, and read again.
  void pumpBuffered(Piece& p) {
    if (!chunk_) chunk_ = std::make_unique<char[]>(kFileChunk);
    ssize_t n;
    do {
      n = ::pread(p.fd, chunk_.get(), static_cast<std::size_t>(std::min<std::int64_t>(p.length, kFileChunk)),
                  static_cast<off_t>(p.offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return outBroken();  // the file shrank or cannot be read: the promised length cannot be kept
    arm(core_.opts.writeTimeout);
    net::async_write(stream_, net::buffer(chunk_.get(), static_cast<std::size_t>(n)),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t sent) {
                       self->disarm();
                       if (ec) return self->outBroken();
                       self->limit_.sent.fetch_add(sent, std::memory_order_relaxed);
                       {
                         std::lock_guard lock(self->outMu_);
                         Piece& f = self->out_.front();
                         f.offset += static_cast<std::int64_t>(sent);
                         f.length -= static_cast<std::int64_t>(sent);
                         if (f.length <= 0) self->out_.pop_front();
                       }
                       self->pump();
                     });
  }

  void popFront() {
    std::lock_guard lock(outMu_);
    out_.pop_front();
  }

  // Under outMu_: the queue is empty. Once the handler is done the response is, and the connection goes on;
  // else the handler may add more.
  void outDone(std::unique_lock<std::mutex>& lock) {
    pumping_ = false;
    limit_.rateFrom.store(Sweeper::kNone, std::memory_order_relaxed);
    chunk_.reset();
    if (!handlerDone_) return;
    const bool again = again_;
    lock.unlock();
    guard([&] { goOn(again); });
  }

  // On the strand: the connection failed while sending. The socket closes once the handler is done; before,
  // its thread may still look at it.
  void outBroken() {
    bool done;
    {
      std::lock_guard lock(outMu_);
      outFailed_ = true;
      pumping_ = false;
      out_.clear();
      outBytes_ = 0;
      limit_.rateFrom.store(Sweeper::kNone, std::memory_order_relaxed);
      done = handlerDone_;
    }
    chunk_.reset();
    outCv_.notify_all();
    if (done) close();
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
    {
      std::lock_guard lock(outMu_);  // the previous response is sent whole before a request is read
      handlerDone_ = false;
      outFailed_ = false;
    }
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
    bool again = !w.failed() && w.keepAlive() && keepAlive_ && !core_.draining.load(std::memory_order_relaxed);
    inline_ = false;
    if (reader_) {
      reader_.reset();
      // Some of the body was never read: the answer said the connection ends, and it ends by draining the rest.
      if (std::exchange(bodyLeft_, false)) {
        again = false;
        linger_ = !w.failed();
      }
    }
    {
      std::lock_guard lock(outMu_);
      handlerDone_ = true;
      if (outFailed_) again = false;
      again_ = again;
      // What is still queued goes out on the I/O threads, which then go on with the connection; the worker is
      // free now.
      if (pumping_) return;
    }
    // Nothing of the session is pending, so the next read can be started from this thread; its completion
    // runs on the strand. This spares waking an I/O thread only to start it.
    goOn(again);
  }

  // After a response has gone out whole: the next request, or the end of the connection.
  void goOn(bool again) {
    if (again) return readHeader();
    if (std::exchange(linger_, false)) return lingerClose();
    close();
  }

  // A short answer of the server's own; text empty: no body. The connection stays open only when asked to.
  void answer(int code, const std::string& text, bool keepOpen) {
    auto msg = std::make_shared<std::string>();
    *msg = "HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) + "\r\nDate: " +
           std::string(currentHttpDate()) + "\r\n";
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
  // The response's output, shared by the handler's thread and the strand.
  std::mutex outMu_;
  std::condition_variable outCv_;  // room in the queue, or the connection failed
  std::deque<Piece> out_;           // what the socket has not taken yet, in order
  std::size_t outBytes_ = 0;        // bytes held by out_
  bool pumping_ = false;            // the strand sends out_ (and the handler's thread may not write)
  bool outFailed_ = false;
  bool handlerDone_ = true;
  bool again_ = false;                 // after the response: read the next request (else close)
  std::vector<net::const_buffer> sending_;  // the write in progress
  std::unique_ptr<char[]> chunk_;      // a file's bytes on their way through a buffer
  // A request whose body goes to a reader: the reader, its request head, how the body ended, and whether some
  // of the body was left unread (the connection then ends after the answer).
  std::unique_ptr<BodyReader> reader_;
  std::shared_ptr<Request> streamReq_;
  BodyReader::End readerEnd_ = BodyReader::End::Complete;
  bool bodyLeft_ = false;
  bool linger_ = false;  // after the answer: drain what the client still sends, then close
};

struct Server::Impl {
  ServerCore core;
  // One I/O context run by all the I/O threads: whichever thread is on a core takes the next ready
  // connection, so one preempted thread holds none of them up.
  net::io_context ioc;
  // With a context per thread: the contexts of the other I/O threads (ioc is the first thread's), each given
  // connections in turn by the accept loop.
  std::vector<std::unique_ptr<net::io_context>> more;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> moreWork;
  std::size_t nextContext = 0;  // on the acceptor's strand
  std::optional<net::steady_timer> sweep;
  std::optional<ssl::context> tls;
  // One listening socket; with reusePort, one per context, in the order of the contexts (ioc's first).
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  int ioThreads = 0;
  bool perThread = false;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable stopped;
  bool running = false;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

  void sweepEachSecond() {
    sweep->expires_after(std::chrono::seconds(1));
    sweep->async_wait([this](beast::error_code ec) {
      if (ec) return;
      const auto window = std::max(core.opts.minRateWindow, std::chrono::seconds(1));
      const std::uint64_t minBytes =
          static_cast<std::uint64_t>(core.opts.minSendRate) * static_cast<std::uint64_t>(window.count());
      if (const std::uint64_t slow = core.sweeper.Sweep(minBytes, window)) {
        core.slowClients.fetch_add(slow, std::memory_order_relaxed);
      }
      sweepEachSecond();
    });
  }

  // Each on its acceptor's strand, where its accept loop runs.
  void closeAcceptors() {
    for (auto& a : acceptors) {
      net::post(a->get_executor(), [acc = a.get()] {
        beast::error_code ec;
        acc->close(ec);
      });
    }
  }

  net::io_context& contextAt(std::size_t i) { return i == 0 ? ioc : *more[i - 1]; }

  net::io_context& takeContext() {
    if (more.empty()) return ioc;
    const std::size_t i = nextContext++ % (more.size() + 1);
    return i == 0 ? ioc : *more[i - 1];
  }

  // Runs one I/O context until it stops. A fault that escapes a completion handler ends that handler's
  // connection, never the I/O thread.
  static void runContext(net::io_context& ctx) {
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
  }

  // The accept loop of acceptors[i]. Its own listening socket feeds only its own context; the one shared
  // socket deals connections out to the contexts in turn.
  void accept(std::size_t i) {
    tcp::acceptor& acc = *acceptors[i];
    net::io_context& ctx = acceptors.size() > 1 ? contextAt(i) : takeContext();
    if (perThread && !tls) {
      acc.async_accept(ctx.get_executor(), [this, i](beast::error_code ec, DirectStream socket) {
        accepted(i, ec, std::move(socket));
      });
    } else {
      acc.async_accept(net::make_strand(ctx), [this, i](beast::error_code ec, PlainStream socket) {
        accepted(i, ec, std::move(socket));
      });
    }
  }

  template <typename Socket>
  void accepted(std::size_t i, beast::error_code ec, Socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      auto timer = std::make_shared<net::steady_timer>(acceptors[i]->get_executor(), std::chrono::milliseconds(50));
      timer->async_wait([this, i, timer](beast::error_code) { accept(i); });
      return;
    }
    beast::error_code rec;
    auto ep = socket.remote_endpoint(rec);
    std::string remote = rec ? std::string() : remoteText(ep);
    socket.set_option(tcp::no_delay(true), rec);
    if constexpr (std::is_same_v<Socket, DirectStream>) {
      std::make_shared<Session<DirectStream>>(core, std::move(remote), std::move(socket))->Start();
    } else if (tls) {
      std::make_shared<Session<TlsStream>>(core, std::move(remote), std::move(socket), *tls)->Start();
    } else {
      std::make_shared<Session<PlainStream>>(core, std::move(remote), std::move(socket))->Start();
    }
    accept(i);
  }
};

namespace {

// Opens, binds and listens on `ep`, raising act::Error with the reason; reusePort shares the port with the
// server's other listening sockets.
std::unique_ptr<tcp::acceptor> openListener(net::io_context& ctx, tcp::endpoint& ep, bool anyInterface,
                                            bool reusePort) {
  beast::error_code ec;
  // Its own strand: the accept loop and the close at a stop never run at once on two I/O threads.
  auto acc = std::make_unique<tcp::acceptor>(net::make_strand(ctx));
  acc->open(ep.protocol(), ec);
  if (ec && anyInterface && ep.protocol() == tcp::v6()) {  // no IPv6 on this host: all IPv4 interfaces
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    acc->open(ep.protocol(), ec);
  }
  act::Assert(!ec, "listen: " + ec.message());
  if (ep.protocol() == tcp::v6()) acc->set_option(net::ip::v6_only(false), ec);
  acc->set_option(net::socket_base::reuse_address(true), ec);
  if (reusePort) {
    const int on = 1;
    act::Assert(::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0,
                "listen: SO_REUSEPORT: " + std::string(std::strerror(errno)));
  }
  acc->bind(ep, ec);
  act::Assert(!ec, "listen tcp :" + std::to_string(ep.port()) + ": bind: " + ec.message());
  acc->listen(net::socket_base::max_listen_connections, ec);
  act::Assert(!ec, "listen: " + ec.message());
  return acc;
}

}  // namespace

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
  // The thread model is fixed here, with the cores the process may run on now: a listening socket per
  // context needs the contexts.
  auto& im = *impl_;
  // Shared unless asked: per thread, one thread off its core holds up every connection it serves (pinned to 8
  // cores under load, p99 4.7-6.4 ms against 0.63-0.82 ms shared).
  im.perThread = o.contextPerThread.value_or(false) || o.reusePort;
  im.ioThreads = o.ioThreads > 0 ? o.ioThreads : DefaultIoThreads(AllowedCores(), im.perThread);
  im.more.clear();
  if (im.perThread) {
    for (int i = 1; i < im.ioThreads; ++i) im.more.push_back(std::make_unique<net::io_context>(1));
  }
  const bool ownListeners = o.reusePort && im.ioThreads > 1;
  if (ownListeners) {
    // SO_REUSEPORT would also let another process of this user join the port and take a share of its
    // connections unnoticed: a socket without the option, bound first, finds any listener there (and picks
    // the port when any free one will do). It is closed before the server's own are bound.
    auto probe = openListener(im.ioc, ep, o.host.empty(), false);
    ep.port(probe->local_endpoint().port());
    probe.reset();
  }
  im.acceptors.clear();
  const std::size_t listeners = ownListeners ? static_cast<std::size_t>(im.ioThreads) : 1;
  for (std::size_t i = 0; i < listeners; ++i) {
    im.acceptors.push_back(openListener(im.contextAt(i), ep, o.host.empty(), ownListeners));
    ep.port(im.acceptors.back()->local_endpoint().port());
  }
}

std::uint16_t Server::Port() const {
  return impl_->acceptors.empty() ? 0 : impl_->acceptors.front()->local_endpoint().port();
}
bool Server::Tls() const { return impl_->tls.has_value(); }

void Server::Start() {
  if (impl_->acceptors.empty()) Listen();
  auto& o = impl_->core.opts;
  WorkerPool::Options po;
  po.threads = std::max(1, o.workers);
  const unsigned cores = AllowedCores();
  po.running = o.runningWorkers > 0 ? o.runningWorkers : static_cast<int>(cores);
  po.queueLimit = o.queueLimit;
  po.idleSeconds = WorkerPool::MachineIdleSeconds;
  impl_->core.pool = std::make_unique<WorkerPool>(po);
  const int ioThreads = impl_->ioThreads;
  impl_->work.emplace(net::make_work_guard(impl_->ioc));
  for (auto& c : impl_->more) impl_->moreWork.push_back(net::make_work_guard(*c));
  impl_->sweep.emplace(impl_->ioc);
  impl_->sweepEachSecond();
  for (std::size_t i = 0; i < impl_->acceptors.size(); ++i) impl_->accept(i);
  {
    std::lock_guard lock(impl_->mu);
    impl_->running = true;
  }
  for (int i = 0; i < ioThreads; ++i) {
    net::io_context& ctx = impl_->perThread ? impl_->contextAt(static_cast<std::size_t>(i)) : impl_->ioc;
    impl_->threads.emplace_back([&ctx] { Impl::runContext(ctx); });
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
  impl_->core.stopping = true;
  impl_->closeAcceptors();
  impl_->work.reset();
  impl_->moreWork.clear();
  impl_->ioc.stop();
  for (auto& c : impl_->more) c->stop();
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
  impl_->closeAcceptors();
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

std::uint64_t Server::SlowClients() const { return impl_->core.slowClients.load(std::memory_order_relaxed); }

int DefaultIoThreads(unsigned cores, bool contextPerThread) {
  constexpr unsigned kSharedMost = 8;
  return static_cast<int>(std::max(1u, contextPerThread ? cores : std::min(cores, kSharedMost)));
}

void RaiseOpenFilesLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace zep
