/*
 * Passes repository requests on to vela: a RepoCall is copied into a StreamCall and a list of URLs
 * goes to ExecHeads, both marked with the FwRepo peer.
 */
#include "fwmgr/internal/repo.h"

#include <string>
#include <vector>

#include "act/act.h"

namespace fwmgr::internal {

RepoAnswer RepoRequest(const RepoCall& call) {
  act::Assert(call.method == "GET" || call.method == "HEAD", "repository: method '" + call.method + "' not supported");
  vela::StreamCall s;
  s.method = call.method;
  s.url = call.url;
  // Without query values the URL stays as given, with no trailing question mark.
  if (!call.query.empty()) s.url += "?" + vela::EncodeForm(call.query);
  s.limit = call.limit;
  s.peer = vela::Peer::FwRepo;
  s.onStart = call.onStart;
  s.sink = call.sink;
  return vela::ExecStream(s);
}

std::vector<HeadAnswer> RepoHeads(const std::vector<std::string>& urls, std::chrono::milliseconds limit) {
  return vela::ExecHeads(urls, limit, vela::Peer::FwRepo);
}

}  // namespace fwmgr::internal
