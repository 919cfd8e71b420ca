// The sealing side of the machine login: one-time codes and the access token sealed with a session key
// derived from the client's shared secrets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace devpeers {

// RFC 4648 base32: case-insensitive, padding optional, blanks around ignored. Raises act::Error when invalid.
std::string Base32Decode(std::string_view text);
// Base64 in the URL-safe alphabet without padding.
std::string Base64UrlEncode(std::string_view bytes);
// Raises act::Error on padding, characters of the standard alphabet or a dangling final character.
std::string Base64UrlDecode(std::string_view text);

// RFC 6238 one-time code: HMAC-SHA-256 over the 30-second step of unixSeconds, 8 digits.
// The secret is base32 text.
std::string TotpCode(std::string_view totpSecret, std::int64_t unixSeconds);

// Seals plaintext for a client holding apiSecret (URL-safe base64) and totpSecret (base32) as of unixSeconds:
// URL-safe base64 (no padding) of a random 12-byte nonce followed by the AES-256-GCM ciphertext and its tag,
// keyed by HMAC-SHA-256(apiSecret bytes, one-time code of that step). Raises act::Error on bad secrets.
// tamper flips one bit of the ciphertext after sealing, so that no key can open it.
std::string Seal(std::string_view plaintext, std::string_view apiSecret, std::string_view totpSecret,
                 std::int64_t unixSeconds, bool tamper = false);

}  // namespace devpeers
