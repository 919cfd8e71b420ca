// The sealing side of static authentication, for tests: what a peer does to hand out an access token. Written
// apart from the opener (own encoders, own one-time code) so that a fault in one is not mirrored in the
// other.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vela::testing {

// Packs bits into 5-bit groups, high bits first, and pads with '=' to a multiple of 8. The byte
// 0x66 gives 12 and 24, so "MY======"; empty input gives an empty string.
inline std::string Base32(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // At most 4 bits are pending here, so old bits shifted off the top of acc have already been
    // written.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The last 1 to 4 bits are filled with zeros on the right to make a whole character.
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  while (out.size() % 8 != 0) out += '=';
  return out;
}

inline std::string Base64URL(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per started group of 3 bytes and then a NUL, hence the
  // extra byte; the resize to n drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

inline std::string HmacSha256(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// RFC 6238: counter of 30-second steps, HMAC-SHA-256, dynamic truncation, 8 digits.
inline std::string TotpCode(std::string_view key, std::int64_t unixSeconds) {
  // Times within one 30-second step share a code: 30 and 59 both give counter 1.
  std::uint64_t counter = static_cast<std::uint64_t>(unixSeconds / 30);
  std::string msg(8, '\0');
  // The counter is hashed as 8 bytes, most significant first.
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<char>(counter >> (56 - 8 * i));
  std::string h = HmacSha256(key, msg);
  // The low four bits of the last of 32 bytes give an offset of 0 to 15, so the four bytes read
  // end at h[18] at the latest.
  int off = static_cast<unsigned char>(h[31]) & 0xf;
  std::uint32_t bin = 0;
  for (int i = 0; i < 4; ++i) bin = (bin << 8) | static_cast<unsigned char>(h[off + i]);
  std::string code = std::to_string((bin & 0x7fffffffu) % 100000000u);
  // Restores leading zeros lost by to_string: 1234 becomes "00001234".
  return std::string(8 - code.size(), '0') + code;
}

// Seals plain for the step of unixSeconds: URL-safe base64 (no padding) of nonce | AES-256-GCM ciphertext |
// tag, under HMAC-SHA-256(apiSecret, one-time code).
inline std::string Seal(std::string_view apiSecret, std::string_view totpKey, std::int64_t unixSeconds,
                        std::string_view plain) {
  // The raw 32-byte digest is exactly the key length AES-256 takes.
  std::string key = HmacSha256(apiSecret, TotpCode(totpKey, unixSeconds));
  unsigned char nonce[12];
  // A fresh nonce for each call keeps two seals within one step, which share a key, from reusing
  // it.
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("RAND_bytes failed");
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(reinterpret_cast<char*>(nonce), sizeof nonce);
  std::string ct(plain.size() + 16, '\0');
  int len = 0, fin = 0;
  unsigned char tag[16];
  // The order matters: GCM has a tag to give only after EncryptFinal.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  if (!ok) throw std::runtime_error("AES-GCM sealing failed");
  // GCM ciphertext is as long as the plaintext, so the spare 16 bytes of ct are cut off here.
  out.append(ct.data(), static_cast<std::size_t>(len + fin));
  out.append(reinterpret_cast<char*>(tag), sizeof tag);
  return Base64URL(out);
}

}  // namespace vela::testing
