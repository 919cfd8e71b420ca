/*
 * Sends plain HTTP GETs to numeric addresses over one kept socket per thread and leaves everything
 * else to the caller's general way. PreparePlainGet decides whether a request qualifies and builds
 * its bytes; QuickGet then sends them and feeds what arrives to an AnswerScan until the answer is
 * complete. A false result means nothing was delivered and the call may still be made another way,
 * while a timeout or an oversized body raises act::Error and ends it. One deadline, taken at the
 * start of QuickGet, bounds connecting, sending and reading together.
 */
#include "vela/internal/quick_get.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "act/act.h"
#include "base/ascii.h"
#include "zep/http.h"

namespace vela::internal {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto npos = std::string::npos;

// A head that has passed this size without a blank line is declined, which bounds both the buffer
// and the repeated search through it.
constexpr std::size_t kMaxHead = 64 * 1024;

bool proxyConfigured() {
  // The environment is read once per process, so a proxy variable set or cleared after the first
  // call has no effect here. HTTP_PROXY in capitals is not in the list because libcurl does not
  // read it either.
  static const bool configured = [] {
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
      const char* v = std::getenv(name);
      if (v && *v) return true;
    }
    return false;
  }();
  return configured;
}

struct Conn {
  std::string authority;
  int fd = -1;
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    authority.clear();
  }
  ~Conn() { Close(); }
};

// Being local to the thread, the connection needs no lock. There is one per thread, so a call to
// another peer closes the one held before.
Conn& threadConn() {
  thread_local Conn c;
  return c;
}

// Stays inside this unit: QuickGet turns it into the act::Error that callers see.
struct Timeout {};

// Waits for the events until the deadline (Timeout past it); false when polling itself fails.
bool await(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out again on each round, so signals cannot stretch the wait. The cast drops
    // fractions: with 0.9 ms left the result is 0 and the call times out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw Timeout{};
    pollfd p{fd, events, 0};
    // The cap of 1 << 30 milliseconds, about twelve days, keeps a very long limit within the int
    // that poll takes.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (rc > 0) return true;  // errors and hang-ups show in the call that follows
    if (rc == 0) throw Timeout{};
    if (errno != EINTR) return false;
  }
}

bool splitAuthority(const std::string& auth, std::string& host, std::string& port) {
  std::string rest;
  if (!auth.empty() && auth.front() == '[') {
    const auto close = auth.find(']');
    if (close == npos) return false;
    host = auth.substr(1, close - 1);
    rest = auth.substr(close + 1);
  } else {
    const auto colon = auth.find(':');
    host = auth.substr(0, colon);
    if (colon != npos) rest = auth.substr(colon);
  }
  if (rest.empty()) {
    port = "80";
  } else if (rest.front() == ':' && rest.size() > 1 && rest.size() <= 6 &&
             rest.find_first_not_of("0123456789", 1) == npos) {
    port = rest.substr(1);
  } else {
    return false;
  }
  return !host.empty();
}

// Addresses only: a name's lookup could outlast the call's limit, and libcurl's resolver keeps to it.
bool numericAuthority(const std::string& authority, std::string& host, std::string& port) {
  if (!splitAuthority(authority, host, port)) return false;
  unsigned char addr[sizeof(in6_addr)];
  // inet_pton takes only the full dotted form for IPv4, so a short form such as 127.1 is refused
  // here and goes the general way. The parsed bytes are not used; connectTo reads the text again.
  return ::inet_pton(AF_INET, host.c_str(), addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// A connected non-blocking socket, or -1.
int connectTo(const PlainGet& to, Clock::time_point deadline) {
  const std::string& host = to.host;
  const std::string& port = to.port;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Both flags keep getaddrinfo from looking anything up, which the deadline could not interrupt.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, &::freeaddrinfo);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect, send and recv return at once and await alone decides how long
    // to wait. Close-on-exec keeps the socket out of programs started by this process.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    bool connected = false;
    if (errno == EINPROGRESS) {
      try {
        int err = 0;
        socklen_t len = sizeof err;
        // A socket also turns writable when its connection attempt has failed, so SO_ERROR has to
        // be read to tell the two apart.
        connected = await(fd, POLLOUT, deadline) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                    err == 0;
      } catch (const Timeout&) {
        ::close(fd);
        // No Conn owns the socket yet, so it has to be closed before the timeout travels on.
        throw;
      }
    }
    if (connected) return fd;
    ::close(fd);
  }
  return -1;
}

bool sendAll(int fd, const std::string& text, Clock::time_point deadline) {
  std::size_t off = 0;
  while (off < text.size()) {
    // May take only part of the text, hence the offset. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!await(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Failed is a broken connection, Declined an answer of a shape not handled here. QuickGet treats
// them differently: only Failed can lead to a second attempt.
enum class Outcome { Done, Failed, Declined, TooLarge };

// Compares whole items without regard to case: "keep-alive, Close" holds close, but "closed" does
// not.
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (zep::EqualFold(base::TrimASCII(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The status line and fields of a head (without its blank line); the body's length. Declined for anything but
// a plain final answer with a Content-Length.
Outcome parseHead(std::string_view head, HttpResponse& resp, std::size_t& length, bool& keep) {
  auto eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  // Twelve is the nine characters of "HTTP/1.1 " plus a three-digit code, which makes the fixed
  // positions read below valid.
  if (status.size() < 12 || !(status.starts_with("HTTP/1.1 ") || status.starts_with("HTTP/1.0 "))) {
    return Outcome::Declined;
  }
  // Index 7 is the minor version. An HTTP/1.0 answer is read but its connection is not kept,
  // whatever its Connection field says.
  keep = status[7] == '1';
  const std::string_view digits = status.substr(9, 3);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return Outcome::Declined;
  const int code = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
  // Interim 1xx answers are followed by another head, redirects have to be followed, and 204 has
  // no body, so none of them fits the single head and counted body read here.
  if (code < 200 || (code >= 300 && code < 400) || code == 204 || code > 599) return Outcome::Declined;
  if (status.size() > 12 && status[12] != ' ') return Outcome::Declined;
  // The text starts at the code: "HTTP/1.1 404 Not Found" gives "404 Not Found", and a bare "200 "
  // is trimmed to "200".
  std::string_view text = status.substr(9);
  text = base::TrimRightASCII(text, " ");
  resp.status = code;
  resp.statusText = text;  // the caller supplies a missing reason phrase

  bool haveLength = false;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t') {
      return Outcome::Declined;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = base::TrimASCII(line.substr(colon + 1));
    if (zep::EqualFold(name, "Content-Length")) {
      // Nine digits at most keeps the number well inside what stoul can return. A second
      // Content-Length is declined even when it repeats the first.
      if (haveLength || value.empty() || value.size() > 9 ||
          value.find_first_not_of("0123456789") != std::string_view::npos) {
        return Outcome::Declined;
      }
      length = std::stoul(std::string(value));
      haveLength = true;
    } else if (zep::EqualFold(name, "Transfer-Encoding")) {
      return Outcome::Declined;
    } else if (zep::EqualFold(name, "Content-Encoding") && !zep::EqualFold(value, "identity")) {
      return Outcome::Declined;
    } else if (zep::EqualFold(name, "Connection") && hasToken(value, "close")) {
      keep = false;
    }
    resp.header.Add(name, value);
  }
  // Without a length the body would end only when the peer closes, which this reader does not
  // follow.
  if (!haveLength) return Outcome::Declined;
  // The cap depends on the status, and a length equal to it still passes. Judging by the declared
  // length refuses a huge body before it is read.
  return length > BodyCap(code) ? Outcome::TooLarge : Outcome::Done;
}

Outcome readResponse(int fd, Clock::time_point deadline, AnswerScan& scan) {
  char chunk[16384];
  for (;;) {
    // The answer takes a round trip: wait first, then read what came.
    if (!await(fd, POLLIN, deadline)) return Outcome::Failed;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      switch (scan.Feed(std::string_view(chunk, static_cast<std::size_t>(n)))) {
        case AnswerScan::State::Done:
          return Outcome::Done;
        case AnswerScan::State::Declined:
          return Outcome::Declined;
        case AnswerScan::State::TooLarge:
          return Outcome::TooLarge;
        case AnswerScan::State::More:
          break;
      }
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      // Reached when the peer closes before the answer is complete or on a real socket error. An
      // interrupted or empty read goes back to await instead.
      return Outcome::Failed;
    }
  }
}

// Refuses blanks, control characters and DEL, which could break the request line or a field name.
// The cast matters where char is signed: a UTF-8 byte such as C3 would otherwise be negative and
// fail the comparison.
bool requestable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b != 0x7f;
  });
}

}  // namespace

// Can be called with pieces cut anywhere. The head is parsed once, when its blank line has
// arrived; later calls only compare the buffer with the total size.
AnswerScan::State AnswerScan::Feed(std::string_view bytes) {
  buf_.append(bytes);
  received_ += bytes.size();
  if (bodyStart_ == npos) {
    const auto end = buf_.find("\r\n\r\n");
    if (end == npos) return buf_.size() > kMaxHead ? State::Declined : State::More;
    std::size_t length = 0;
    resp_ = HttpResponse{};
    keep_ = true;
    switch (parseHead(std::string_view(buf_).substr(0, end), resp_, length, keep_)) {
      case Outcome::Done:
        break;
      case Outcome::TooLarge:
        cap_ = BodyCap(resp_.status);
        buf_.clear();
        return State::TooLarge;
      default:
        return State::Declined;
    }
    // For "HTTP/1.1 200 OK", "Content-Length: 2" and the body "ok", the blank line is found at 34,
    // so the body starts at 38 and the total is 40.
    bodyStart_ = end + 4;
    total_ = bodyStart_ + length;
  }
  if (buf_.size() < total_) return State::More;
  if (buf_.size() > total_) keep_ = false;  // more than was asked for: this connection is not to be trusted
  resp_.body = buf_.substr(bodyStart_, total_ - bodyStart_);
  return State::Done;
}

// Follows libcurl's wording for a timeout, so that a call reads alike whichever way it went. The
// URL is masked because the text ends up in messages.
std::string TimedOut(const HttpRequest& req, std::chrono::milliseconds spent, std::size_t received) {
  return TitleMethod(req.method) + " \"" + MaskURL(req.url) + "\": Operation timed out after " + std::to_string(spent.count()) +
         " milliseconds with " + std::to_string(received) + " bytes received";
}

// Turns GET into Get for the failure messages; an empty method stays empty.
std::string TitleMethod(std::string_view method) {
  std::string out = base::ToLowerASCII(method);
  if (!out.empty()) out[0] = base::UpperASCII(out[0]);
  return out;
}

std::string TooLarge(const HttpRequest& req, std::size_t cap) {
  return TitleMethod(req.method) + " \"" + MaskURL(req.url) + "\": answer larger than " + std::to_string(cap) +
         " bytes";
}

// "404 Not Found" gives 404; a text shorter than three characters or with a non-digit among the
// first three gives 0.
int StatusOf(std::string_view status) {
  if (status.size() < 3) return 0;
  int code = 0;
  for (char c : status.substr(0, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Returns nullptr when out is ready, otherwise the reason as a text. The host and port may already
// be filled in when a later check refuses, so out counts only after nullptr.
const char* PreparePlainGet(const HttpRequest& req, PlainGet& out) {
  if (req.method != "GET") return "not a GET";
  if (!req.body.empty()) return "a body";
  if (!req.host.empty()) return "a Host override";
  // libcurl sends through a proxy named in the environment; so must every call.
  if (proxyConfigured()) return "a proxy in the environment";
  std::string_view url = req.url;
  if (!url.starts_with("http://")) return "not plain http";
  url.remove_prefix(7);
  const auto end = url.find_first_of("/?#");
  const std::string authority(url.substr(0, end));
  if (authority.find('@') != npos) return "user information";
  if (authority.empty() || !requestable(authority) || !numericAuthority(authority, out.host, out.port)) {
    return "a host by name";
  }
  std::string target = end == std::string_view::npos ? std::string() : std::string(url.substr(end));
  // Drops the fragment, which is not sent to a server. Without a '#' find gives npos and min keeps
  // the whole size.
  target.resize(std::min(target.size(), target.find('#')));
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  if (!requestable(target)) return "an unusual target";

  std::string text;
  text.reserve(256);
  text.append("GET ").append(target).append(" HTTP/1.1\r\nHost: ").append(authority).append("\r\n");
  // A line break inside a value would start a new field, and so would end the request early if
  // doubled; such a header sends the call the general way.
  for (const auto& [name, value] : req.header.Fields()) {
    if (!requestable(name) || name.find(':') != npos || value.empty() ||
        value.find_first_of("\r\n") != npos) {
      return "an unusual header";
    }
    text.append(name).append(": ").append(value).append("\r\n");
  }
  text.append("\r\n");
  out.authority = authority;
  out.text = std::move(text);
  return nullptr;
}

bool QuickGet(const HttpRequest& req, const PlainGet& plain, HttpResponse& resp) {
  const std::string& authority = plain.authority;
  const std::string& text = plain.text;
  const auto started = Clock::now();
  const auto deadline = started + req.timeout;
  Conn& c = threadConn();
  // Declared outside the try so that the timeout message can still say how many bytes had come.
  std::optional<AnswerScan> scan;
  try {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool reused = c.fd >= 0 && c.authority == authority;
      if (!reused) {
        c.Close();
        const int fd = connectTo(plain, deadline);
        if (fd < 0) return false;
        c.fd = fd;
        c.authority = authority;
      }
      // A fresh scan for each attempt, so nothing from a failed connection mixes into the next
      // answer.
      scan.emplace();
      Outcome o = sendAll(c.fd, text, deadline) ? readResponse(c.fd, deadline, *scan) : Outcome::Failed;
      if (o == Outcome::Done) {
        if (!scan->Keep()) c.Close();
        resp = scan->Take();
        return true;
      }
      // Any outcome but Done may leave part of an answer unread, and the next call would take it
      // for its own.
      c.Close();
      if (o == Outcome::TooLarge) throw act::Error(TooLarge(req, scan->Cap()));
      // A kept connection the peer closed while it was idle fails before any answer: once more on a new one.
      if (o == Outcome::Declined || !reused || scan->Received() > 0) return false;
    }
    return false;
  } catch (const Timeout&) {
    c.Close();
    // The scan is still empty when the very first connection attempt times out, and zero bytes are
    // reported then.
    throw act::Error(TimedOut(req,
                              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started),
                              scan ? scan->Received() : 0));
  }
}

}  // namespace vela::internal
