// ASCII case and trimming, for protocol texts (header names, tokens, methods) whose rules are ASCII-only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// White-space sets the protocols trim.
inline constexpr std::string_view kBlanks = " \t";              // optional white space of HTTP headers
inline constexpr std::string_view kLineSpace = " \t\r\n";       // blanks and line ends
inline constexpr std::string_view kCSpace = " \t\n\v\f\r";      // what isspace accepts in the C locale

constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Copies with only the ASCII letters' case changed; other bytes (UTF-8 included) are kept.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// a equals b when ASCII letters are compared without case. Inline: header lookups compare names with it.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// s without the leading and trailing bytes found in set.
std::string_view TrimASCII(std::string_view s, std::string_view set = kBlanks);
// s without the leading bytes found in set.
std::string_view TrimLeftASCII(std::string_view s, std::string_view set = kBlanks);
// s without the trailing bytes found in set.
std::string_view TrimRightASCII(std::string_view s, std::string_view set = kBlanks);

}  // namespace base
