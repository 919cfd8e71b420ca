/*
 * Produces sealed access tokens. Seal decodes the API secret, derives the one-time code for the
 * given time, and hashes the two into an AES key; the nonce, ciphertext and tag then go out as one
 * URL-safe text. The key therefore changes with the 30-second step, and the receiving side needs
 * both secrets and the same step to open the token. Nothing is kept between calls, and bad input
 * or a failing OpenSSL call raises an error instead of yielding a partial result.
 */
#include "seal.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <memory>

#include "act/act.h"

namespace devpeers {

namespace {

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::int64_t kStep = 30;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Lets unique_ptr release the context when a failed Assert throws halfway through Seal.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  act::Assert(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n) != nullptr,
              "hmac failed");
  return std::string(reinterpret_cast<char*>(out), n);
}

int b64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base32Decode(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      throw act::Error("illegal base32 data");
    }
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    // A byte is taken as soon as 8 bits are waiting; older bits shift out of the top of the buffer
    // harmlessly. "MY" gives 12 and 24, so the buffer is 408 with 10 bits, and 408 >> 2 is 102,
    // the letter f. The 2 bits left at the end are dropped unchecked.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // The sum is the exact unpadded length: 1 byte needs 2 characters, 2 need 3, and 3 need 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kB64Url[(v >> 18) & 63];
    out += kB64Url[(v >> 12) & 63];
    out += kB64Url[(v >> 6) & 63];
    out += kB64Url[v & 63];
  }
  // A single leftover byte fills two characters, the second padded with zero bits: 0x66 becomes
  // "Zg". Two leftover bytes fill three.
  if (bytes.size() - i == 1) {
    unsigned v = at(i) << 16;
    out += kB64Url[(v >> 18) & 63];
    out += kB64Url[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kB64Url[(v >> 18) & 63];
    out += kB64Url[(v >> 12) & 63];
    out += kB64Url[(v >> 6) & 63];
  }
  return out;
}

std::string Base64UrlDecode(std::string_view text) {
  // A length of 4n + 1 leaves one character with only 6 bits, too few for a byte. Other leftover
  // bits are ignored, so "Zg" and "Zh" both decode to the letter f.
  act::Assert(text.size() % 4 != 1, "illegal base64 data: bad length");
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = b64UrlValue(text[i]);
    if (v < 0) throw act::Error("illegal base64 data at input byte " + std::to_string(i));
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

std::string TotpCode(std::string_view totpSecret, std::int64_t unixSeconds) {
  std::string key = Base32Decode(totpSecret);
  // Steps count from the epoch, rounded down also before it.
  std::int64_t counter = unixSeconds >= 0 ? unixSeconds / kStep : -((-unixSeconds + kStep - 1) / kStep);
  std::string msg(8, '\0');
  for (int i = 7; i >= 0; --i) {
    // Writes the counter with its highest byte first, as the standard requires. Time 59 is step 1,
    // which gives seven zero bytes and then 1.
    msg[i] = static_cast<char>(static_cast<std::uint64_t>(counter) >> (8 * (7 - i)) & 0xff);
  }
  std::string mac = hmacSha256(key, msg);
  // RFC 4226 dynamic truncation.
  unsigned offset = static_cast<unsigned char>(mac.back()) & 0x0f;
  // The offset is at most 15, so the four bytes read end at index 18 at the latest, within the
  // 32-byte digest. Masking the top bit keeps the number the same for signed and unsigned readers.
  std::uint32_t bin = (static_cast<std::uint32_t>(static_cast<unsigned char>(mac[offset]) & 0x7f) << 24) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(mac[offset + 1])) << 16) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(mac[offset + 2])) << 8) |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(mac[offset + 3]));
  char code[16];
  // Leading zeros are part of the code: a remainder of 42 is written as "00000042".
  std::snprintf(code, sizeof code, "%08u", bin % 100000000u);
  return code;
}

std::string Seal(std::string_view plaintext, std::string_view apiSecret, std::string_view totpSecret,
                 std::int64_t unixSeconds, bool tamper) {
  // HMAC-SHA-256 yields 32 bytes, exactly the key size AES-256 needs.
  std::string key = hmacSha256(Base64UrlDecode(apiSecret), TotpCode(totpSecret, unixSeconds));
  std::array<unsigned char, kNonceSize> nonce{};
  act::Assert(RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1, "RAND_bytes failed");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  act::Assert(ctx != nullptr, "EVP_CIPHER_CTX_new failed");
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // No nonce length is set because 12 bytes is the default for GCM in OpenSSL; another kNonceSize
  // would need an extra call before the nonce is passed.
  act::Assert(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, nonce.data()) == 1,
              "gcm init failed");
  // GCM output is as long as its input, so the size is known up front: 5 bytes of plaintext give
  // 12 + 5 + 16 = 33 bytes, or 44 characters once encoded.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  std::copy(nonce.begin(), nonce.end(), out.begin());
  auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int n = 0, fin = 0;
  act::Assert(EVP_EncryptUpdate(ctx.get(), ct, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                                static_cast<int>(plaintext.size())) == 1,
              "gcm encrypt failed");
  act::Assert(EVP_EncryptFinal_ex(ctx.get(), ct + n, &fin) == 1, "gcm final failed");
  // The tag exists only after the final call, and it lands directly behind the ciphertext.
  act::Assert(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + n + fin) == 1,
              "gcm tag failed");
  // The middle index is at least 14, so the flip always falls behind the nonce. For very short
  // plaintexts it hits the tag instead of the ciphertext, and authentication fails either way.
  if (tamper) out[out.size() / 2] ^= 0x01;
  return Base64UrlEncode(out);
}

}  // namespace devpeers
