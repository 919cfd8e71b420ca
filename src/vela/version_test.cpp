/*
 * Checks how versions are parsed, printed and ordered. The table test compares each parsed text
 * with the wanted fields and then with its printed form; the order test compares parsed versions
 * in pairs and through a sort.
 */
#include "vela/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace {

TEST(Version, Parse) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* text;
    vela::Version want;
    // Differs from text where parsing normalizes: missing numbers print as 0 and leading zeros
    // vanish.
    const char* printed;
  } cases[] = {
      {"1.2.3", {1, 2, 3}, "1.2.3"},
      {"ver2.1", {2, 1, 0}, "2.1.0"},
      {"10", {10, 0, 0}, "10.0.0"},
      {"1.2.3.4", {1, 2, 3}, "1.2.3"},
      {"1.x.3", {1, 0, 0}, "1.0.0"},
      {"1..2", {1, 0, 0}, "1.0.0"},
      {"v01.002.0030-beta", {1, 2, 30}, "1.2.30"},
      {"build x9.8.7y", {9, 8, 7}, "9.8.7"},
      {"abc", {0, 0, 0}, "0.0.0"},
      {"", {0, 0, 0}, "0.0.0"},
      {"99999999999999999999999.1", {kMax, 1, 0}, "9223372036854775807.1.0"},
  };
  for (const auto& c : cases) {
    // Names the failing text, since all cases share the same two checks.
    SCOPED_TRACE(c.text);
    const vela::Version v = vela::ParseVersion(c.text);
    EXPECT_EQ(v, c.want);
    EXPECT_EQ(v.String(), c.printed);
  }
}

TEST(Version, OrderIsNumericFieldByField) {
  using vela::ParseVersion;
  // Compared as text, "2.10.0" would come first, because '1' sorts before '9'.
  EXPECT_GT(ParseVersion("2.10.0"), ParseVersion("2.9.5"));
  EXPECT_LT(ParseVersion("1.99.99"), ParseVersion("2.0.0"));
  EXPECT_LT(ParseVersion("1.2.3"), ParseVersion("1.2.4"));
  EXPECT_EQ(ParseVersion("v1.2"), ParseVersion("1.2.0"));
  // Holds 1.9.2 and 1.9.10, which a text sort would put the other way round.
  std::vector<vela::Version> vs = {ParseVersion("1.10.0"), ParseVersion("1.9.0"), ParseVersion("1.9.10"),
                                   ParseVersion("0.99.0"), ParseVersion("1.9.2")};
  std::sort(vs.begin(), vs.end());
  std::vector<std::string> printed;
  for (const auto& v : vs) printed.push_back(v.String());
  EXPECT_EQ(printed, (std::vector<std::string>{"0.99.0", "1.9.0", "1.9.2", "1.9.10", "1.10.0"}));
}

}  // namespace
