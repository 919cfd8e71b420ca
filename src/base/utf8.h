// UTF-8 decoding and encoding. Malformed input (truncated, overlong, surrogate, beyond U+10FFFF) decodes as
// U+FFFD of length 1, so a scan always advances and treats it like a real U+FFFD unless it asks ok.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Rune {
  char32_t cp;
  std::size_t len;  // bytes read: 1 for a malformed sequence, 0 only at the end of the text
  bool ok;          // a well-formed sequence (which may itself be U+FFFD)
};

// The character at s[i]; {kRuneError, 0, false} when i is at or past the end.
inline Rune DecodeRune(std::string_view s, std::size_t i = 0) {
  if (i >= s.size()) return {kRuneError, 0, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t n = s.size() - i;
  const unsigned c0 = p[0];
  if (c0 < 0x80) return {c0, 1, true};
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return k < n && p[k] >= lo && p[k] <= hi; };
  if (c0 < 0xC2) return {kRuneError, 1, false};
  if (c0 < 0xE0) {
    if (!cont(1)) return {kRuneError, 1, false};
    return {char32_t((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2, true};
  }
  if (c0 < 0xF0) {
    const unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {kRuneError, 1, false};
    return {char32_t((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3, true};
  }
  if (c0 < 0xF5) {
    const unsigned lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {kRuneError, 1, false};
    return {char32_t((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)), 4, true};
  }
  return {kRuneError, 1, false};
}

// Length of the well-formed sequence at s[i], 0 when the byte there does not start one.
inline std::size_t RuneLen(std::string_view s, std::size_t i) {
  const Rune r = DecodeRune(s, i);
  return r.ok ? r.len : 0;
}

// Appends cp encoded; a surrogate or a value beyond U+10FFFF is written as U+FFFD.
void AppendRune(std::string& out, char32_t cp);

// Number of characters, a malformed byte counting as one.
std::size_t RuneCount(std::string_view s);

}  // namespace base
