/*
 * Writes bytes and numbers as hex, percent-encodes URL text and computes MD5 through OpenSSL's EVP
 * calls. An Md5 object owns one digest context for its lifetime: Update feeds it, and Hex finishes
 * it and hands the raw sum to HexLower.
 */
#include "base/hex.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace base {

std::string HexLower(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

void AppendHexLower(std::string& out, std::uint64_t v, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // For v = 0x1a2b and digits = 2 the shifts are 4 and 0, giving "2b". A 17th digit would shift by
  // 64, which is undefined for this type.
  for (int i = digits - 1; i >= 0; --i) out += kDigits[(v >> (4 * i)) & 15];
}

void AppendPercentEncoded(std::string& out, std::string_view in, std::string_view keep, bool spaceAsPlus) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // NUL is encoded even if keep lists it. keep is asked before spaceAsPlus, so a space listed
    // there stays a space.
    if (alnum || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (spaceAsPlus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr) != 1) {
    // A constructor that throws gets no destructor call, so the context is freed here; the free
    // accepts null.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error("md5: init failed");
  }
}

Md5::~Md5() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Md5::Update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    throw std::runtime_error("md5: update failed");
  }
}

std::string Md5::Hex() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), sum, &len) != 1) throw std::runtime_error("md5: final failed");
  return HexLower(sum, len);
}

std::string Md5Hex(std::string_view data) {
  Md5 m;
  m.Update(data);
  return m.Hex();
}

}  // namespace base
