// The wildcard compiler and matcher: any pattern either compiles or raises act::Error; a compiled pattern
// matches any subject without running away, and the pattern it prints (extended syntax) compiles to one that
// decides the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "act/act.h"
#include "wild/wild.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  wild::Options options{};
  if (data[0] & 1) options = options | wild::Extended;
  if (data[0] & 2) options = options | wild::CaseInsensitive;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Pattern, NUL, subject.
  size_t nul = in.find('\0');
  std::string_view pattern = in.substr(0, nul);
  std::string_view subject = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  wild::Matcher m;
  try {
    m = wild::Compile(pattern, options);
  } catch (const act::Error&) {
    return 0;
  }
  bool matched = m.Match(subject);
  std::string printed = m.String();
  // The printed form escapes literals, which only the extended syntax reads back.
  if (!(options & wild::Extended)) return 0;
  wild::Matcher again;
  try {
    again = wild::Compile(printed, options);
  } catch (const act::Error&) {
    __builtin_trap();  // the printed form of a valid pattern is valid
  }
  if (again.Match(subject) != matched) __builtin_trap();
  // The pattern's own text (an extended pattern with escapes aside) is a subject like any other.
  (void)m.Match(pattern);
  return 0;
}
