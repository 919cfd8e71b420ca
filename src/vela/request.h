// Outbound calls to peer services of the same family: a form-encoded request builder and a caller that checks
// the HTTP status and the peer's reply envelope and decodes its data. They are sent by the transport
// (vela/transport.h).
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
#include "vela/transport.h"
#include "zep/http.h"
#include "zep/reply.h"

namespace vela {

// A form: name to values.
using Params = std::map<std::string, std::vector<std::string>>;

// Standard form encoding: pairs sorted by name, each value its own pair, "+" for a blank, "%XX" for the rest.
std::string EncodeForm(const Params& params);

// Builds a form request: GET and DELETE carry the form as the whole query, POST as the body; any other method
// raises "method '%s' not supported", an unparsable URL raises the parser's error. User-Agent is the
// program's base name and the core version; Content-Type is form encoding.
HttpRequest MakeRequest(std::string_view method, std::string_view url, const Params& params = {});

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

}  // namespace vela
