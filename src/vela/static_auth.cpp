#include "vela/static_auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>

#include "base/ascii.h"

namespace vela {
namespace {

constexpr std::int64_t kStep = 30;
// The current step comes first, so peers with matching clocks succeed on the first key. Callers
// see the codes in this order, and each offset must be a multiple of kStep to land on a distinct
// step.
constexpr std::int64_t kOffsets[] = {0, 30, -30, 60, -60};
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

[[noreturn]] void corrupt(const char* kind, std::size_t at) {
  throw act::Error("illegal " + std::string(kind) + " data at input byte " + std::to_string(at));
}

using Digest = std::array<unsigned char, 32>;

Digest hmacSha256(std::string_view key, const unsigned char* data, std::size_t size) {
  Digest out{};
  unsigned int len = 0;
  const unsigned char* r =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, size, out.data(), &len);
  act::Assert(r != nullptr && len == out.size(), "HMAC-SHA-256 failed");
  return out;
}

// RFC 6238 with HMAC-SHA-256 and 8 digits.
std::string totp(std::string_view key, std::int64_t unixSeconds) {
  std::int64_t step = unixSeconds / kStep;
  // Integer division truncates toward zero: -1 / 30 gives 0, and the correction makes it step -1.
  // Time 59 gives step 1 without it.
  if (unixSeconds % kStep < 0) --step;  // whole steps rounded down, also before the epoch
  auto counter = static_cast<std::uint64_t>(step);
  unsigned char msg[8];
  // The counter is hashed as eight bytes with the most significant first, hence the loop from the
  // end.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  Digest h = hmacSha256(key, msg, sizeof msg);
  // The low four bits of the last byte pick an offset from 0 to 15, so the four bytes read end at
  // index 18 at most, inside the 32-byte digest. Masking the first one with 0x7f keeps the number
  // to 31 bits.
  unsigned off = h[h.size() - 1] & 0x0f;
  std::uint32_t bin = (std::uint32_t(h[off] & 0x7f) << 24) | (std::uint32_t(h[off + 1]) << 16) |
                      (std::uint32_t(h[off + 2]) << 8) | std::uint32_t(h[off + 3]);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08u", static_cast<unsigned>(bin % 100000000u));
  return buf;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Opens nonce | ciphertext | tag with a 32-byte key; false when authentication fails.
bool openGcm(const Digest& key, std::string_view data, std::string& plain) {
  // Anything under 28 bytes cannot hold both nonce and tag, and the subtraction for textSize would
  // wrap around.
  if (data.size() < kNonceSize + kTagSize) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  act::Assert(ctx != nullptr, "EVP_CIPHER_CTX_new failed");
  auto bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t textSize = data.size() - kNonceSize - kTagSize;
  // The cipher is chosen first and the nonce length set next; key and nonce can only be loaded
  // after that.
  act::Assert(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes) == 1,
              "AES-GCM set-up failed");
  std::string out(textSize, '\0');
  int len = 0;
  if (textSize > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                        bytes + kNonceSize, static_cast<int>(textSize)) != 1) {
    return false;
  }
  auto tag = const_cast<unsigned char*>(bytes + kNonceSize + textSize);
  // The expected tag must be in place before the final call, which is where it is compared. Until
  // then the decrypted bytes are unverified, so they stay in the local buffer.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) return false;
  int finalLen = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &finalLen) != 1) {
    return false;
  }
  plain = std::move(out);
  return true;
}

// Puts the setting's name in front of the error, so a caller can tell which secret was malformed.
template <typename F>
auto labelled(const char* label, F&& f) {
  try {
    return f();
  } catch (const act::Error& e) {
    throw act::Error(std::string(label) + ": " + e.message());
  }
}

}  // namespace

std::string DecodeBase32(std::string_view text) {
  // Surrounding blanks go; letters in either case; padding optional.
  const std::size_t lead = std::min(text.find_first_not_of(base::kCSpace), text.size());  // for error positions
  std::string in(base::TrimASCII(text, base::kCSpace));
  if (in.size() % 8 != 0) in.append(8 - in.size() % 8, '=');

  std::string out;
  out.reserve(in.size() * 5 / 8);
  for (std::size_t q = 0; q < in.size(); q += 8) {
    std::uint64_t bits = 0;
    std::size_t count = 0;  // data characters in this quantum
    for (std::size_t j = 0; j < 8; ++j) {
      char c = in[q + j];
      if (c == '=') {
        // Padding only ends the last quantum, after at least two characters, and fills it to its end.
        if (j < 2 || q + 8 != in.size()) corrupt("base32", lead + q + j);
        for (std::size_t k = j; k < 8; ++k) {
          if (in[q + k] != '=') corrupt("base32", lead + q + k);
        }
        if (j == 1 || j == 3 || j == 6) corrupt("base32", lead + q + j);
        break;
      }
      int v;
      if (c >= 'A' && c <= 'Z') {
        v = c - 'A';
      } else if (c >= 'a' && c <= 'z') {
        v = c - 'a';
      } else if (c >= '2' && c <= '7') {
        v = c - '2' + 26;
      } else {
        corrupt("base32", lead + q + j);
      }
      bits = (bits << 5) | static_cast<std::uint64_t>(v);
      ++count;
    }
    bits <<= 5 * (8 - count);  // align the quantum to 40 bits
    std::size_t bytes = count * 5 / 8;
    for (std::size_t b = 0; b < bytes; ++b) out += static_cast<char>((bits >> (32 - 8 * b)) & 0xff);
  }
  return out;
}

std::string DecodeBase64URL(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int have = 0;
  std::size_t lastAt = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Line breaks are skipped but still count in the positions that errors report.
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      corrupt("base64", i);
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    lastAt = i;
    if (++have == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  if (have == 1) corrupt("base64", lastAt);  // six bits cannot make a byte
  if (have == 2) {
    // Two characters carry 12 bits, of which the upper 8 make the byte: Zg is 1632, and 1632 >> 4
    // = 102, the letter f. Three characters carry 18 bits and give two bytes.
    out += static_cast<char>((acc >> 4) & 0xff);
  } else if (have == 3) {
    out += static_cast<char>((acc >> 10) & 0xff);
    out += static_cast<char>((acc >> 2) & 0xff);
  }
  return out;
}

std::vector<std::string> GenOTPCodesAt(std::string_view totpSecret, std::int64_t unixSeconds) {
  std::string key = DecodeBase32(totpSecret);
  std::vector<std::string> codes;
  codes.reserve(std::size(kOffsets));
  for (auto off : kOffsets) codes.push_back(totp(key, unixSeconds + off));
  return codes;
}

std::vector<std::string> GenOTPCodes(std::string_view totpSecret) {
  auto now = std::chrono::system_clock::now();
  return GenOTPCodesAt(totpSecret,
                       std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

std::optional<act::Error> StaticAuth::Decode(std::string_view sealed, std::string& plain) const {
  return act::Catch([&] {
    std::string data = DecodeBase64URL(sealed);
    std::string secret = labelled("api_secret", [&] { return DecodeBase64URL(ApiSecret); });
    auto codes = labelled("totp_secret", [&] { return GenOTPCodes(TotpSecret); });
    for (const auto& code : codes) {
      Digest key = hmacSha256(secret, reinterpret_cast<const unsigned char*>(code.data()), code.size());
      // Under 12 bytes has its own message and ends the loop at once. From 12 to 27 bytes openGcm
      // refuses each key, which leads to the general failure below.
      act::Assert(data.size() >= kNonceSize, "ciphertext too short");
      if (openGcm(key, data, plain)) return;
    }
    throw act::Error("StaticAuth.Decode: decryption failed");
  });
}

}  // namespace vela
