// Whether a text can stand as one component of a file path under a folder we own: not empty, not "." or "..",
// no '/', '\' or NUL. Callers that write names into logs or caches also refuse the other control bytes and
// cap the length.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

struct ComponentRule {
  bool refuseControls = false;  // bytes below 0x20 and 0x7f besides NUL
  std::size_t maxLen = std::string_view::npos;
};

constexpr bool IsPathComponent(std::string_view s, ComponentRule rule = {}) {
  if (s.empty() || s.size() > rule.maxLen || s == "." || s == "..") return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == '\0') return false;
    if (rule.refuseControls && (u < 0x20 || u == 0x7f)) return false;
  }
  return true;
}

}  // namespace base
