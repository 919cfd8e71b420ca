/*
 * Trims and case-maps UTF-8 text one rune at a time, using DecodeRune to read, ICU for the
 * character properties and AppendRune to write. Trimming returns views into the caller's text,
 * while the case functions build new strings.
 */
#include "base/text.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace base {
namespace {

bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
  }
  return cp > 0xFF && u_isUWhiteSpace(UChar32(cp));
}

// Length of the white-space rune that ends at s.size(), or 0.
std::size_t trailingSpace(std::string_view s) {
  // Tries ever longer tails until one is exactly one rune. For U+3000 (E3 80 80) lengths 1 and 2
  // start on a continuation byte and fail, and length 3 fits. A malformed tail gives 0, which ends
  // the trimming.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    Rune r = DecodeRune(s, s.size() - len);
    if (r.ok && r.len == len) return isSpace(r.cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimLeftSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Rune r = DecodeRune(s, i);
    if (!r.ok || !isSpace(r.cp)) break;
    i += r.len;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  return TrimRightSpace(TrimLeftSpace(s));
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c);
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // The mapped rune may differ in length: the Kelvin sign U+212A takes three bytes and becomes a
    // one-byte 'k'.
    AppendRune(out, r.ok ? char32_t(u_tolower(UChar32(r.cp))) : kRuneError);
    i += r.len;
  }
  return out;
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    AppendRune(out, r.ok ? char32_t(u_foldCase(UChar32(r.cp), U_FOLD_CASE_DEFAULT)) : kRuneError);
    i += r.len;
  }
  return out;
}

}  // namespace base
