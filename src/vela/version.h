// Three-number versions as devices, apps and the firmware repository send them.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace vela {

struct Version {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;

  // "major.minor.patch".
  std::string String() const;
  // Numeric order: major, then minor, then patch.
  auto operator<=>(const Version&) const = default;
};

// The first "N[.N[.N]]" found anywhere in text; missing numbers are 0, no number at all gives 0.0.0.
// Numbers too large for the fields stop at the largest value. Never fails.
Version ParseVersion(std::string_view text);

}  // namespace vela
