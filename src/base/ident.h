// The one rule for SQL identifiers taken from configuration (table and variable names) and for other plain
// names (property keys): ASCII letters, digits and '_', at least one and at most limit of them, so that
// quoting them in back-ticks is always safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

constexpr bool IsIdentifier(std::string_view name, std::size_t limit) {
  if (name.empty() || name.size() > limit) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace base
