// The configuration's `http` and `peer_limits` sections.
#include "vela/config.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <optional>
#include <string>

namespace vela {
namespace {

using namespace std::chrono_literals;

// Each text goes through ParseConfig alone, without a file. Refused values include a negative
// rate, a window of 0 or 86401 seconds, 100000 threads and words where a number or boolean
// belongs.
TEST(HttpConfig, MinimumRateKeys) {
  struct Case {
    const char* yaml;
    bool ok;
    // Empty in an accepted case means the text has no `http` section: Http must then stay unset
    // instead of being filled with defaults.
    std::optional<HttpConfig> want;
  };
  // HttpConfig is filled by position, so these rows follow the order of its fields. The first
  // three are all 64-bit integers: swapping two of them in the struct would still compile but
  // change what the rows mean.
  const Case cases[] = {
      {"port: 1", true, std::nullopt},
      {"http: {min_rate: 4096, min_rate_window: 30}", true, HttpConfig{4096, 30, 0, std::nullopt}},
      {"http: {min_rate: 0}", true, HttpConfig{0, 60, 0, std::nullopt}},  // no minimum; the window keeps its default
      {"http: {min_rate_window: 5}", true, HttpConfig{1024, 5, 0, std::nullopt}},
      {"http: {io_threads: 6}", true, HttpConfig{1024, 60, 6, std::nullopt}},
      {"http: {io_threads: 4, context_per_thread: true}", true, HttpConfig{1024, 60, 4, true}},
      {"http: {context_per_thread: false}", true, HttpConfig{1024, 60, 0, false}},
      {"http: {context_per_thread: maybe}", false, std::nullopt},
      {"http: {reuse_port: true}", true, HttpConfig{1024, 60, 0, std::nullopt, true}},
      {"http: {io_threads: 8, reuse_port: false}", true, HttpConfig{1024, 60, 8, std::nullopt, false}},
      {"http: {reuse_port: sometimes}", false, std::nullopt},
      {"http: {io_threads: 0}", true, HttpConfig{1024, 60, 0, std::nullopt}},  // one per allowed core
      {"http: {io_threads: -1}", false, std::nullopt},
      {"http: {io_threads: 100000}", false, std::nullopt},
      {"http: {io_threads: many}", false, std::nullopt},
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
    // Ends the test on a mismatch, since the lines below dereference both optionals and must not
    // reach an empty one.
    ASSERT_EQ(cfg.Http.has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ(cfg.Http->MinRate, c.want->MinRate);
    EXPECT_EQ(cfg.Http->MinRateWindow, c.want->MinRateWindow);
    EXPECT_EQ(cfg.Http->IoThreads, c.want->IoThreads);
    EXPECT_EQ(cfg.Http->ContextPerThread, c.want->ContextPerThread);
    EXPECT_EQ(cfg.Http->ReusePort, c.want->ReusePort);
  }
}

TEST(PeerLimitsConfig, ReadKeysDefaultsAndRefusals) {
  struct Case {
    const char* name;
    const char* yaml;
    std::map<Peer, int> share;
    std::chrono::milliseconds grace, smallCall;
    std::size_t body, errorBody, header;
  };
  // A share of zero is left out of the map, while small_call: 0 and body: 0 fall back to 5000 ms
  // and 4u << 20, which is 4194304. Grace takes its zero literally, giving 0 ms instead of the
  // default 100.
  const Case cases[] = {
      {"absent", "port: 1", {}, 100ms, 5000ms, 4u << 20, 64u << 10, 64u << 10},
      {"every key",
       "peer_limits: {ums: 3, erp: 4, fwrepo: 5, apilog: 6, grace: 0, small_call: 700, body: 1000, error_body: 10,"
       " header: 2048}",
       {{Peer::UserMgr, 3}, {Peer::Erp, 4}, {Peer::FwRepo, 5}, {Peer::ApiLog, 6}},
       0ms, 700ms, 1000, 10, 2048},
      {"zero keeps the default, except for the grace", "peer_limits: {ums: 0, small_call: 0, body: 0, grace: 0}",
       {}, 0ms, 5000ms, 4u << 20, 64u << 10, 64u << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerLimits l = ParseConfig(YAML::Load(c.yaml)).Peers;
    EXPECT_EQ(l.share, c.share);
    EXPECT_EQ(l.grace, c.grace);
    EXPECT_EQ(l.smallCall, c.smallCall);
    EXPECT_EQ(l.body, c.body);
    EXPECT_EQ(l.errorBody, c.errorBody);
    EXPECT_EQ(l.header, c.header);
  }
  // One negative each for a share, a duration and a size. These must raise act::Error itself,
  // where the `http` refusals above accept any exception.
  for (const char* bad : {"peer_limits: {erp: -1}", "peer_limits: {grace: -5}", "peer_limits: {body: -1}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseConfig(YAML::Load(bad)), act::Error);
  }
}

TEST(PeerLimitsConfig, UnsetSharesAreAQuarterOfTheWorkers) {
  PeerLimits l;
  l.share[Peer::FwRepo] = 3;
  // With 40 workers an unset share becomes 40 / 4 = 10, while the 3 given for FwRepo is kept.
  SetPeerLimits(l, 40);
  const PeerLimits now = CurrentPeerLimits();
  // The limits belong to the whole process, so they are copied first and then reset; otherwise
  // later tests in this program would run with the shares set here.
  SetPeerLimits({});
  const std::map<Peer, int> want = {{Peer::UserMgr, 10}, {Peer::Erp, 10}, {Peer::FwRepo, 3}, {Peer::ApiLog, 10}};
  EXPECT_EQ(now.share, want);
  EXPECT_EQ(CurrentPeerLimits().share.at(Peer::Erp), 16);  // back to the defaults: a quarter of 64
}

}  // namespace
}  // namespace vela
