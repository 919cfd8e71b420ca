// A GET to a plain-http peer over this thread's kept-alive connection, for the small answers that protected
// requests wait for (the token check). libcurl's transfer cost several times the rest of such a check; this
// speaks only the plainest HTTP/1.1 and leaves everything else to libcurl.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "vela/request.h"

namespace vela::internal {

// True with resp filled when the request went out and a plain answer came back: a final status other than a
// redirect, a Content-Length body, no transfer or content coding. False when the request is not for it
// (another method, https, a host given by name, a body, a Host override, a proxy in the environment) or
// anything went otherwise (connection failures included): nothing of it is kept and the caller sends the
// request the general way. Raises act::Error with "timed out" when the peer does not answer within the
// request's limit (which must be set), and TooLarge's text for a body over its cap (BodyCap), which is
// never read.
bool QuickGet(const HttpRequest& req, HttpResponse& resp);

// What the blocking and the asynchronous plain GET share.
struct PlainGet {
  std::string authority;  // "host:port", the host an address
  std::string host;       // the address alone, without brackets
  std::string port;
  std::string text;  // the request as sent
};
// False when the request is not for the plain way (see QuickGet).
bool PreparePlainGet(const HttpRequest& req, PlainGet& out);

// An answer as it arrives: fed each read, it tells when the answer is whole, or that it is not plain.
class AnswerScan {
 public:
  // TooLarge: the head declares a body over its cap.
  enum class State { More, Done, Declined, TooLarge };
  State Feed(std::string_view bytes);
  std::size_t Received() const { return received_; }
  // After TooLarge: the cap the body went past.
  std::size_t Cap() const { return cap_; }
  // After Done: whether the connection may carry another request, and the answer.
  bool Keep() const { return keep_; }
  HttpResponse Take() { return std::move(resp_); }

 private:
  std::string buf_;
  std::size_t received_ = 0;
  std::size_t bodyStart_ = std::string::npos;
  std::size_t total_ = std::string::npos;
  std::size_t cap_ = 0;
  bool keep_ = true;
  HttpResponse resp_;
};

// The text a call that ran out of time raises, as libcurl words it.
std::string TimedOut(const HttpRequest& req, std::chrono::milliseconds spent, std::size_t received);

// The text a call whose answer went past a cap raises: `Get "url": answer larger than N bytes`.
std::string TooLarge(const HttpRequest& req, std::size_t cap);

// The code of a status line's rest ("200 OK", "404"); 0 when it starts with no three digits.
int StatusOf(std::string_view status);

}  // namespace vela::internal
