// Outbound calls to peer services of the same family: a form-encoded request builder, a sender with a default
// time limit and a TLS name override for IP-addressed peers, and a caller that checks the HTTP status and the
// peer's reply envelope and decodes its data.
//
//   auto req = vela::MakeRequest("GET", addr + "/api/um/token/verify", {{"t", {token}}});
//   std::int64_t id = 0;
//   if (auto rep = vela::ExecHapRequest(req, id)) throw *rep;
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "act/act.h"
#include "zep/http.h"
#include "zep/reply.h"

namespace vela {

// A form: name to values.
using Params = std::map<std::string, std::vector<std::string>>;

// Standard form encoding: pairs sorted by name, each value its own pair, "+" for a blank, "%XX" for the rest.
std::string EncodeForm(const Params& params);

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

// Builds a form request: GET and DELETE carry the form as the whole query, POST as the body; any other method
// raises "method '%s' not supported", an unparsable URL raises the parser's error. User-Agent is the
// program's base name and the core version; Content-Type is form encoding.
HttpRequest MakeRequest(std::string_view method, std::string_view url, const Params& params = {});

// Sees the request as sent (with its effective limit) and the response; raises to fail the call.
using ResponseHandler = std::function<void(const HttpRequest&, const HttpResponse&)>;

// Sends the request, in a place of its peer's share. Transport failures, a refused place, an answer over
// its caps (BodyCap, PeerLimits::header) and whatever the handler raises are logged and returned, never
// raised. Safe for concurrent use.
std::optional<act::Error> ExecHttpRequest(const HttpRequest& req, const ResponseHandler& handler = {});

// Receives the envelope's data (never called for a missing or null data); raises when it does not fit.
using DataDecoder = std::function<void(const zep::Json& data)>;

// Calls a peer that answers with the reply envelope. Returns nothing on success; the peer's own reply when
// its code is not 200; otherwise a code 500 reply whose message is the failure's text and whose data is the
// call trace.
std::optional<zep::Reply> ExecHapRequest(const HttpRequest& req, const DataDecoder& decode = {});

// Reads a whole envelope body straight into the caller's target on a hot path; false declines (a refusal, an
// unusual shape), and the body is then read the general way with the decoder, which decides and reports.
using EnvelopeReader = std::function<bool(std::string_view body)>;
std::optional<zep::Reply> ExecHapRequest(const HttpRequest& req, const EnvelopeReader& quick,
                                         const DataDecoder& decode);

template <typename T>
std::optional<zep::Reply> ExecHapRequest(const HttpRequest& req, T& target) {
  return ExecHapRequest(req, [&target](const zep::Json& data) { target = data.get<T>(); });
}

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
