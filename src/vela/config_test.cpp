// The configuration's `http` section: what the server asks of its clients.
#include "vela/config.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>

namespace vela {
namespace {

TEST(HttpConfig, MinimumRateKeys) {
  struct Case {
    const char* yaml;
    bool ok;
    std::optional<HttpConfig> want;
  };
  const Case cases[] = {
      {"port: 1", true, std::nullopt},
      {"http: {min_rate: 4096, min_rate_window: 30}", true, HttpConfig{4096, 30}},
      {"http: {min_rate: 0}", true, HttpConfig{0, 60}},  // no minimum; the window keeps its default
      {"http: {min_rate_window: 5}", true, HttpConfig{1024, 5}},
      {"http: {min_rate: -1}", false, std::nullopt},
      {"http: {min_rate_window: 0}", false, std::nullopt},
      {"http: {min_rate_window: 86401}", false, std::nullopt},
      {"http: {min_rate: fast}", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    if (!c.ok) {
      EXPECT_ANY_THROW(ParseConfig(YAML::Load(c.yaml)));
      continue;
    }
    const Config cfg = ParseConfig(YAML::Load(c.yaml));
    ASSERT_EQ(cfg.Http.has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ(cfg.Http->MinRate, c.want->MinRate);
    EXPECT_EQ(cfg.Http->MinRateWindow, c.want->MinRateWindow);
  }
}

}  // namespace
}  // namespace vela
