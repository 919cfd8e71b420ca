/*
 * Turns loose text into a three-number version and prints it back in full. ParseVersion picks out
 * digit runs with a regular expression and toNumber converts each, so it receives only digits or
 * nothing.
 */
#include "vela/version.h"

#include <re2/re2.h>

#include <cstdio>
#include <limits>

namespace vela {
namespace {

// Decimal digits to a number, stopping at the largest value rather than wrapping.
std::int64_t toNumber(std::string_view digits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Checked before multiplying, so n * 10 + d cannot overflow.
    if (n > (kMax - d) / 10) return kMax;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

std::string Version::String() const {
  char buf[72];
  std::snprintf(buf, sizeof buf, "%lld.%lld.%lld", static_cast<long long>(major),
                static_cast<long long>(minor), static_cast<long long>(patch));
  return buf;
}

Version ParseVersion(std::string_view text) {
  static const RE2 re(R"((\d+)(?:\.(\d+))?(?:\.(\d+))?)");
  re2::StringPiece a, b, c;
  Version v;
  if (!RE2::PartialMatch(text, re, &a, &b, &c)) return v;
  v.major = toNumber(a);
  // A group that took no part in the match is empty and converts to 0.
  v.minor = toNumber(b);
  v.patch = toNumber(c);
  return v;
}

}  // namespace vela
