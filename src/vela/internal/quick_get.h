// The transport's fast way: a GET to a plain-http peer over a kept-alive connection, for the small answers
// that protected requests wait for (the token check). libcurl's transfer cost several times the rest of such
// a check; this speaks only the plainest HTTP/1.1 and leaves everything else to libcurl. Its blocking half
// (QuickGet) runs on the calling thread's connection, its asynchronous half (StartAsyncGet) on an I/O
// context's. Which requests take it is decided by ChooseWay alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vela/transport.h"

namespace vela::internal {

// What the blocking and the asynchronous plain GET share.
struct PlainGet {
  std::string authority;  // "host:port", the host an address
  std::string host;       // the address alone, without brackets
  std::string port;
  std::string text;  // the request as sent
};
// Null with `out` filled when the request is for the fast way; otherwise why not ("not a GET", "https", "a
// proxy in the environment", ...).
const char* PreparePlainGet(const HttpRequest& req, PlainGet& out);

// The request with its effective time limit: the caller's, or kDefaultRequestLimit.
HttpRequest WithLimit(const HttpRequest& req);

// The one choice of a way (see vela::ChooseWay); `plain` is filled for Way::Fast. The request's limit must
// be set.
Route ChooseWay(const HttpRequest& req, bool threadHandleBusy, PlainGet& plain);

// True with resp filled when the prepared request went out and a plain answer came back: a final status
// other than a redirect, a Content-Length body, no transfer or content coding. False when anything went
// otherwise (connection failures included): nothing of it is kept and the caller sends the request by
// libcurl. Raises act::Error with "timed out" when the peer does not answer within the request's limit
// (which must be set), and TooLarge's text for a body over its cap (BodyCap), which is never read.
bool QuickGet(const HttpRequest& req, const PlainGet& plain, HttpResponse& resp);

// The asynchronous half (see AsyncPlainGet); plain is null when the request is not for the fast way.
void StartAsyncGet(boost::asio::io_context& ioc, HttpRequest req, const PlainGet* plain,
                   std::function<void(std::shared_ptr<const ReceivedAnswer>)> done);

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

// A method as failures name it: "GET" -> "Get".
std::string TitleMethod(std::string_view method);

// The text a call whose answer went past a cap raises: `Get "url": answer larger than N bytes`.
std::string TooLarge(const HttpRequest& req, std::size_t cap);

// The code of a status line's rest ("200 OK", "404"); 0 when it starts with no three digits.
int StatusOf(std::string_view status);

}  // namespace vela::internal
