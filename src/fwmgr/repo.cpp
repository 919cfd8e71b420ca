#include "fwmgr/internal/repo.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "act/act.h"

namespace fwmgr::internal {

RepoAnswer RepoRequest(const RepoCall& call) {
  act::Assert(call.method == "GET" || call.method == "HEAD", "repository: method '" + call.method + "' not supported");
  vela::StreamCall s;
  s.method = call.method;
  s.url = call.url;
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

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  act::Assert(ctx_ != nullptr && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr) == 1,
              "md5: init failed");
}

Md5::~Md5() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Md5::Update(std::string_view data) {
  act::Assert(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) == 1, "md5: update failed");
}

std::string Md5::Hex() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  act::Assert(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), sum, &len) == 1, "md5: final failed");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[sum[i] >> 4];
    out += digits[sum[i] & 15];
  }
  return out;
}

}  // namespace fwmgr::internal
