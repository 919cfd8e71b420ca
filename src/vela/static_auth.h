// Static machine-to-machine credentials and the time-based one-time codes behind them. A peer seals the
// access token it hands out with a key derived from the shared API secret and its current one-time code;
// Decode opens it with the codes of the steps around our own clock, so the two clocks may differ by up to a
// minute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "act/act.h"

namespace vela {

// TOTP codes (30-second steps, HMAC-SHA-256, 8 digits) for now, +30 s, -30 s, +60 s and -60 s, in that order.
// Raises when the secret is not base32.
std::vector<std::string> GenOTPCodes(std::string_view totpSecret);
// The same for a given Unix time in seconds.
std::vector<std::string> GenOTPCodesAt(std::string_view totpSecret, std::int64_t unixSeconds);

struct StaticAuth {
  std::string ApiKey;      // names this service to the peer; not used in opening
  std::string ApiSecret;   // URL-safe base64 without padding
  std::string TotpSecret;  // base32

  // Opens a sealed token (URL-safe base64 of a 12-byte nonce, the AES-256-GCM ciphertext and its tag) into
  // plain. Never raises: failures are logged and returned, and plain is then left untouched.
  std::optional<act::Error> Decode(std::string_view sealed, std::string& plain) const;
};

// Decoders of the two encodings above; they raise "illegal base32/base64 data at input byte N".
std::string DecodeBase32(std::string_view text);
std::string DecodeBase64URL(std::string_view text);

}  // namespace vela
