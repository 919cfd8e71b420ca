// Requests to the firmware repository whose bodies are files: streamed to the caller, never held whole.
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

struct RepoAnswer {
  int status = 0;
  std::string statusText;  // "404 Not Found"
  zep::Headers header;
  std::string body;        // only for a status other than 200
};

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

// Runs the call; raises the transport failure, or what onStart or sink raised.
RepoAnswer RepoRequest(const RepoCall& call);

// One HEAD of RepoHeads: the answer's headers, or why there is none.
struct HeadAnswer {
  std::optional<act::Error> failure;  // transport failure, or the status line of a status other than 200
  zep::Headers header;
};

// Sends the HEAD requests at once and waits for all of them. Each thread keeps its handles and their
// connections for its next call, so repeated checks do not open connections or set up handles again.
std::vector<HeadAnswer> RepoHeads(const std::vector<std::string>& urls, std::chrono::milliseconds limit);

using base::Md5;

}  // namespace fwmgr::internal
