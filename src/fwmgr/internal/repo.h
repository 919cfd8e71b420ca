// Requests to the firmware repository whose bodies are files: streamed to the caller, never held whole, by
// the service's one outbound transport.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "act/act.h"
#include "base/hex.h"
#include "vela/request.h"
#include "zep/http.h"

namespace fwmgr::internal {

// A file's answer: a 200 body goes to the call's sink as it arrives, any other status's text is kept.
using RepoAnswer = vela::StreamAnswer;

struct RepoCall {
  std::string method = "GET";  // GET or HEAD
  std::string url;             // base address and path
  vela::Params query;          // encoded with sorted names
  std::chrono::milliseconds limit{0};  // zero: no overall limit
  // Called once when a 200 answer's headers are complete, before its first body byte.
  std::function<void(const RepoAnswer&)> onStart;
  // Receives a 200 answer's body.
  std::function<void(std::string_view)> sink;
};

// Runs the call in a place of the repository's share; raises the transport failure, or what onStart or sink
// raised.
RepoAnswer RepoRequest(const RepoCall& call);

using HeadAnswer = vela::HeadAnswer;

// Sends the HEAD requests to the repository at once and waits for all of them (vela::ExecHeads).
std::vector<HeadAnswer> RepoHeads(const std::vector<std::string>& urls, std::chrono::milliseconds limit);

using base::Md5;

}  // namespace fwmgr::internal
