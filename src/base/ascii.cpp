/*
 * The case functions change a copy byte by byte, while the trimming ones return views into the
 * caller's text, valid only as long as that text is.
 */
#include "base/ascii.h"

namespace base {

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperASCII(c);
  return out;
}

std::string_view TrimASCII(std::string_view s, std::string_view set) {
  const auto b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  // The second search cannot fail here. " \tx y\t " gives 2 and 4, so length 3.
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

std::string_view TrimLeftASCII(std::string_view s, std::string_view set) {
  const auto b = s.find_first_not_of(set);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view TrimRightASCII(std::string_view s, std::string_view set) {
  const auto e = s.find_last_not_of(set);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

}  // namespace base
