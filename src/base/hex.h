// Hexadecimal as digests, file names and trace ids are written (lower case), MD5, and percent-encoding for the
// parts of URLs (upper case, as RFC 3986 recommends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Two lower-case hex digits per byte.
std::string HexLower(const unsigned char* p, std::size_t n);
inline std::string HexLower(std::string_view bytes) {
  return HexLower(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The low digits hex digits of v, lower case, most significant first, zero-padded (1 to 16 digits).
void AppendHexLower(std::string& out, std::uint64_t v, int digits);

// MD5 accumulated piece by piece; Hex() ends it. A digest the library refuses to compute raises
// std::runtime_error ("md5: init failed", "md5: update failed", "md5: final failed").
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(std::string_view data);
  void Update(const void* p, std::size_t n) { Update(std::string_view(static_cast<const char*>(p), n)); }
  std::string Hex();

 private:
  void* ctx_;
};

std::string Md5Hex(std::string_view data);

// The value of one hex digit (either case); -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte two hex digits spell; -1 when either is not a hex digit.
constexpr int HexByte(char hi, char lo) {
  const int h = HexValue(hi), l = HexValue(lo);
  return h < 0 || l < 0 ? -1 : h << 4 | l;
}

// s holds only hex digits (either case); the empty text does.
constexpr bool IsHex(std::string_view s) {
  for (char c : s) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

// Appends in with every byte but ASCII letters, digits and the bytes in keep written as %XX; with spaceAsPlus
// a space becomes '+' (form encoding). Each kind of URL part has its own keep set.
void AppendPercentEncoded(std::string& out, std::string_view in, std::string_view keep, bool spaceAsPlus = false);
inline std::string PercentEncoded(std::string_view in, std::string_view keep, bool spaceAsPlus = false) {
  std::string out;
  out.reserve(in.size());
  AppendPercentEncoded(out, in, keep, spaceAsPlus);
  return out;
}

}  // namespace base
