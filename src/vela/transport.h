// The one way out to peer services. Every outbound HTTP call goes through here: the choice between the
// kept-alive plain path and libcurl is made in one place (ChooseWay), and TLS trust, proxies, time limits,
// answer caps, the per-peer bulkheads and the masking of secrets in what is logged are each set here once.
//
//   The blocking call a handler waits on   ExecHttpRequest
//   The token check before a handler       AsyncPlainGet, its answer handed on in HttpRequest::received
//   A file streamed from a peer            ExecStream
//   Several HEAD requests at once          ExecHeads
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "act/act.h"
#include "zep/http.h"

namespace boost::asio {
class io_context;
}

namespace vela {

// The limit a request gets when its caller set none.
inline constexpr std::chrono::milliseconds kDefaultRequestLimit{9000};

// The services this one calls. Each may hold at most its share of the handler workers at once, so that one
// peer that stops answering cannot take the threads that requests not needing it are served by.
enum class Peer { None, UserMgr, Erp, FwRepo, ApiLog };
inline constexpr Peer kPeers[] = {Peer::UserMgr, Peer::Erp, Peer::FwRepo, Peer::ApiLog};
// "ums", "erp", "fwrepo", "apilog"; "" for None.
const char* PeerName(Peer p);

// What a peer may take and send. Set at start-up (SetPeerLimits); a zero or negative value keeps the default.
struct PeerLimits {
  // Calls to the peer in flight at once; by default a quarter of the handler workers.
  std::map<Peer, int> share;
  // How long a call over its peer's share waits for a place; no more callers than the share wait at once,
  // the rest are refused at once. The wait lets a burst on a working peer through, where places free within
  // moments.
  std::chrono::milliseconds grace{100};
  // The firmware repository's HEAD requests and the connect phase of its downloads.
  std::chrono::milliseconds smallCall{5000};
  // A peer's answer body: a success, and an answer with any other status.
  std::size_t body = 4 << 20;
  std::size_t errorBody = 64 << 10;
  // All the header lines of one answer.
  std::size_t header = 64 << 10;
};
inline constexpr int kDefaultWorkers = 64;
void SetPeerLimits(PeerLimits limits, int workers = kDefaultWorkers);
// The limits in force, with every peer's share filled in.
PeerLimits CurrentPeerLimits();
// The cap on an answer's body for its status; on the header lines of one answer; the limit of a small call.
// Cheap enough for every call.
std::size_t BodyCap(int status);
std::size_t HeaderCap();
std::chrono::milliseconds SmallCallLimit();

// A place in a peer's share for the length of one call (nothing for Peer::None). Raises act::Error
// "<peer>: N calls in flight, no place for another" when no place frees within the grace; such refusals are
// counted for /metrics.
class PeerSlot {
 public:
  explicit PeerSlot(Peer p);
  ~PeerSlot();
  PeerSlot(const PeerSlot&) = delete;
  PeerSlot& operator=(const PeerSlot&) = delete;

 private:
  Peer peer_;
};

struct ReceivedAnswer;

struct HttpRequest {
  std::string method;
  std::string url;
  // Host value to send; empty: the URL's own host. For an https URL whose host is a bare IP literal it is
  // also the name the peer's certificate is checked against.
  std::string host;
  zep::Headers header;
  std::string body;
  // Limit of the whole exchange; zero: the caller set none.
  std::chrono::milliseconds timeout{0};
  // An answer already received for this request another way (AsyncPlainGet): it is taken instead of sending.
  std::shared_ptr<const ReceivedAnswer> received;
  // The peer whose share the call takes a place in.
  Peer peer = Peer::None;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // the status line's code and reason: "404 Not Found"
  zep::Headers header;
  std::string body;
};

// An answer to a request, or the failure the call raised (a time limit run out).
struct ReceivedAnswer {
  std::optional<HttpResponse> resp;
  std::string failure;  // when resp is empty
};

// Carries the caller's trace context ("Traceparent") to the peer; nothing for an empty one.
void SetTraceParent(HttpRequest& req, const std::string& traceParent);

// Sees the request as sent (with its effective limit) and the response; raises to fail the call.
using ResponseHandler = std::function<void(const HttpRequest&, const HttpResponse&)>;

// Sends the request, in a place of its peer's share. Transport failures, a refused place, an answer over
// its caps (BodyCap, PeerLimits::header) and whatever the handler raises are logged and returned, never
// raised. Safe for concurrent use.
std::optional<act::Error> ExecHttpRequest(const HttpRequest& req, const ResponseHandler& handler = {});

// How a call is sent. Fast: a plain-http GET to a peer given by address, over a kept-alive connection of this
// thread (or of the I/O context), speaking only the plainest HTTP/1.1; an answer it cannot read goes the
// libcurl way after all. ThreadHandle: libcurl with the calling thread's handle and its kept connections.
// OwnHandle: libcurl with a handle of the call's own.
enum class Way { Received, Fast, ThreadHandle, OwnHandle };
const char* WayName(Way w);
struct Route {
  Way way = Way::ThreadHandle;
  // Why libcurl is used when the fast way is not (empty for Received and Fast): "https", "a Host override", ...
  // A Fast route falls back to ThreadHandle for an answer the fast way cannot read.
  std::string why;
};
// threadHandleBusy: the calling thread's handle is in the middle of a call (a call from a response handler).
Route ChooseWay(const HttpRequest& req, bool threadHandleBusy = false);

// Only what the fast way takes (see Way::Fast), over connections kept open between calls, without holding a
// thread while the peer answers: for the call a request waits on before its handler (the token check), begun
// by the server's pre-stage. `done` runs once, on that context, with the answer, with the failure of a call
// that ran out of its time limit (worded as the blocking call words it), or with null when the request is not
// for this way or failed otherwise: the caller then sends it the general way, which decides and reports. Hand
// the answer on in HttpRequest::received.
void AsyncPlainGet(boost::asio::io_context& ioc, const HttpRequest& req,
                   std::function<void(std::shared_ptr<const ReceivedAnswer>)> done);

// A GET or HEAD whose answer body may be a large file: a 200 answer's body is handed to the sink as it
// arrives, never held whole; any other status's text is read up to its cap (BodyCap). Redirects are not
// followed and the body is taken as sent (no content coding asked for).
struct StreamAnswer {
  int status = 0;
  std::string statusText;  // "404 Not Found"
  zep::Headers header;
  std::string body;  // only for a status other than 200
};
struct StreamCall {
  std::string method = "GET";  // GET or HEAD
  std::string url;
  // Limit of the whole exchange; zero: none, but the connection is made within SmallCallLimit and a peer that
  // sends nothing for a minute is given up.
  std::chrono::milliseconds limit{0};
  Peer peer = Peer::None;
  // Called once when a 200 answer's headers are complete, before its first body byte.
  std::function<void(const StreamAnswer&)> onStart;
  // Receives a 200 answer's body.
  std::function<void(std::string_view)> sink;
};
// Runs the call in a place of its peer's share; raises the transport failure ("GET url: detail"), an answer
// over its caps ("GET url: answer larger than N bytes"), or what onStart or sink raised.
StreamAnswer ExecStream(const StreamCall& call);

// One HEAD of ExecHeads: the answer's headers, or why there is none.
struct HeadAnswer {
  std::optional<act::Error> failure;  // transport failure, or the status line of a status other than 200
  zep::Headers header;
};
// Sends the HEAD requests at once (redirects followed) and waits for all of them, in one place of the peer's
// share; the limit is at most SmallCallLimit (zero: that). Each thread keeps its handles and their
// connections for its next call.
std::vector<HeadAnswer> ExecHeads(const std::vector<std::string>& urls, std::chrono::milliseconds limit,
                                  Peer peer);

// Extra trust anchors (a PEM file) for peers whose certificates come from a private authority; empty: the
// system's. Set at start-up.
void SetPeerCAFile(std::string path);

// Names whose values are credentials; their values never reach a log.
bool IsSecretName(std::string_view name);
// The same, or one of the declared names (lower case); ASCII letters compare without case.
bool IsSecretName(std::string_view name, const std::vector<std::string>& declared);
// A query or form text with the values of secret names replaced by "***".
std::string MaskForm(std::string_view form);
// A URL with the secrets of its query and its user information masked.
std::string MaskURL(std::string_view url);

}  // namespace vela
