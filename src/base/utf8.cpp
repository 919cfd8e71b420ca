/*
 * Encodes code points as UTF-8 and counts the runes in a text, leaving all decoding to DecodeRune.
 */
#include "base/utf8.h"

namespace base {

void AppendRune(std::string& out, char32_t cp) {
  if (cp > kMaxRune || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kRuneError;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC gives E2 here, then 82 and AC from its lower two groups of six bits.
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  // Ends because DecodeRune reports at least 1 for any i before the end.
  for (std::size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).len;
  return n;
}

}  // namespace base
