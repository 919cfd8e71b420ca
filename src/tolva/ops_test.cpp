// The readiness decision: only what stops this instance from serving makes it unready; the probes answer from
// the drain and the networks their own Ops was built with.
#include "tolva/ops.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zep/mux.h"
#include "zep/testing/recording_writer.h"

namespace {

TEST(Readiness, OnlyTheDatabaseAndADrainMakeTheInstanceUnready) {
  struct Case {
    const char* name;
    std::string dbError;
    bool erp;
    bool draining;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"all well", "", true, false, 200, "ready"},
      {"ERP login lost: degraded, still ready", "", false, false, 200, "ready, degraded: erp: not logged in"},
      {"database down", "no answer within 2 s", true, false, 503, "database: no answer within 2 s"},
      {"database down and ERP lost", "refused", false, false, 503, "database: refused"},
      {"draining", "", true, true, 503, "draining"},
      {"draining with the database down", "refused", true, true, 503, "draining"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tolva::Readiness r = tolva::JudgeReadiness(c.dbError, c.erp, c.draining);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

struct Probe {
  int status;
  std::string body;
};

Probe get(zep::Mux& mux, const std::string& path, const std::string& from = "127.0.0.1:40000") {
  zep::Request r;
  r.method = "GET";
  r.target = r.path = r.rawPath = path;
  r.remoteAddr = from;
  zep::testing::RecordingWriter w;
  mux.ServeHTTP(w, r);
  return {w.status, w.body};
}

// Two instances in one process, each with its own drain and networks: what one is told never reaches the other.
TEST(Ops, ProbesAnswerFromTheDrainAndNetworksTheyWereBuiltWith) {
  auto drainA = std::make_shared<tolva::Drain>();
  auto drainB = std::make_shared<tolva::Drain>();
  tolva::Ops a(nullptr, {"127.0.0.0/8"}, drainA);
  tolva::Ops b(nullptr, {"127.0.0.0/8", "192.0.2.0/24"}, drainB);
  zep::Mux muxA, muxB;
  a.RegisterAPIs(muxA);
  b.RegisterAPIs(muxB);

  EXPECT_EQ(get(muxA, "/healthz").status, 200);
  // No database given: not ready yet.
  Probe ready = get(muxA, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "starting\n");

  drainA->Begin();
  ready = get(muxA, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "draining\n");
  EXPECT_EQ(get(muxB, "/readyz").body, "starting\n") << "the other instance's drain leaked";
  EXPECT_FALSE(drainB->On());

  EXPECT_EQ(get(muxA, "/metrics", "192.0.2.7:40000").status, 403);
  EXPECT_EQ(get(muxB, "/metrics", "192.0.2.7:40000").status, 200);
  EXPECT_EQ(get(muxA, "/metrics", "198.51.100.1:40000").status, 403);
  const Probe page = get(muxA, "/metrics");
  ASSERT_EQ(page.status, 200);
  // The first instance's figures come first, and it drains.
  EXPECT_NE(page.body.find("draining 1\n"), std::string::npos) << page.body;
}

// A probe is answered "draining" only once the drain began.
TEST(Drain, ProbesAnsweredDrainingAreCountedOnlyOnceTheDrainBegan) {
  tolva::Drain d;
  EXPECT_FALSE(d.Probed());
  EXPECT_FALSE(d.On());
  d.Begin();
  EXPECT_TRUE(d.On());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(d.Probed());
}

}  // namespace
