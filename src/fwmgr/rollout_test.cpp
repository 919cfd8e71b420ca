// The rollout's rules without the database: devices' places and the stages' shares, the stage text, the
// gate of each state, and what the counts of a stage call for.
#include <gtest/gtest.h>

#include <set>

#include "fwmgr/internal/rollout.h"

namespace fwmgr::internal {
namespace {

using namespace std::chrono_literals;

// Ten production batches of a thousand devices each.
std::string serial(int i) {
  // The batch number steps up every thousand devices and the counter restarts at 1: serial(0) is
  // X1-2401-00001, serial(999) is X1-2401-01000 and serial(1000) is X1-2402-00001.
  char buf[32];
  std::snprintf(buf, sizeof buf, "X1-%04d-%05d", 2401 + i / 1000, i % 1000 + 1);
  return buf;
}

// Places run from 0 to 9999, so one percent is a hundred places and a stage takes the devices
// whose place is below percent * 100. For 25 percent that is every place below 2500, and between
// 2400 and 2600 of the ten thousand serials may fall there.
TEST(Place, SharesOfTenThousandDevicesWithinOnePoint) {
  constexpr int kDevices = 10000;
  for (const char* ver : {"3.0.0", "3.0.1", "10.2.7"}) {
    SCOPED_TRACE(ver);
    for (int percent : {1, 5, 10, 25, 50, 90}) {
      int in = 0;
      for (int i = 0; i < kDevices; ++i) {
        const int p = Place(serial(i), ver);
        ASSERT_GE(p, 0);
        ASSERT_LT(p, 10000);
        if (p < percent * 100) ++in;
      }
      // Within one percentage point of the stage's share.
      EXPECT_NEAR(in * 100.0 / kDevices, percent, 1.0) << percent << "%";
    }
  }
}

// Both shares are cut from the same place, so whoever is below 1000 is also below 5000. That
// nesting lets a rollout widen without taking the new version away from a device that already got
// it.
TEST(Place, RaisingTheShareKeepsEveryDeviceIn) {
  std::set<std::string> at10, at50;
  for (int i = 0; i < 10000; ++i) {
    const std::string sn = serial(i);
    const int p = Place(sn, "3.0.0");
    EXPECT_EQ(p, Place(sn, "3.0.0")) << "a place is stable";
    if (p < 1000) at10.insert(sn);
    if (p < 5000) at50.insert(sn);
  }
  // Without this the loop below would pass on an empty set and prove nothing.
  ASSERT_FALSE(at10.empty());
  for (const auto& sn : at10) EXPECT_TRUE(at50.count(sn)) << sn;
  // The expected ratio is about five; four leaves room for uneven spreading.
  EXPECT_GT(at50.size(), at10.size() * 4);
}

// Serials of other batches and versions are placed apart from each other, and every place is in range.
TEST(Place, BatchesAndVersionsMoveTheOffset) {
  // The two serials differ only in the batch. With 10000 places, some serials must share one, so
  // the inequalities hold for these chosen values and are no general rule.
  const std::string a = "X1-2401-00007", b = "X1-2402-00007";
  EXPECT_NE(Place(a, "3.0.0"), Place(b, "3.0.0"));
  EXPECT_NE(Place(a, "3.0.0"), Place(a, "4.0.0"));
  // Inputs that do not look like a serial: empty, without a counter, digits only, a counter too
  // long for a 64-bit integer, and bytes outside ASCII. Each must still give a place in range.
  for (const char* sn : {"", "X1", "00000", "X1-2401-999999999999999999999999", "\xff\x01"}) {
    const int p = Place(sn, "3.0.0");
    EXPECT_GE(p, 0) << sn;
    EXPECT_LT(p, 10000) << sn;
  }
}

TEST(ParseStages, Rules) {
  struct Case {
    const char* text;
    // No value means that the text as a whole is refused; a bad entry is not dropped while the
    // others are kept.
    std::optional<std::vector<Stage>> want;
  };
  const Case cases[] = {
      {"10:3600,50:86400,100:0", std::vector<Stage>{{10, 3600s}, {50, 86400s}, {100, 0s}}},
      {"100:0", std::vector<Stage>{{100, 0s}}},
      {" 5 : 60 ,100:0", std::vector<Stage>{{5, 60s}, {100, 0s}}},
      {"", std::nullopt},
      {"50:10", std::nullopt},               // the last stage takes every device
      {"50:10,50:10,100:0", std::nullopt},   // shares rise
      {"60:10,50:10,100:0", std::nullopt},
      {"0:10,100:0", std::nullopt},
      {"101:0", std::nullopt},
      {"-5:0,100:0", std::nullopt},
      {"10:-1,100:0", std::nullopt},
      {"10:31708801,100:0", std::nullopt},   // more than a year
      {"10,100:0", std::nullopt},
      {"10:1:2,100:0", std::nullopt},
      {"10:1,,100:0", std::nullopt},
      {"10:1,100:0,", std::nullopt},
      {"1e1:0,100:0", std::nullopt},
      {"99999999999999999999:0", std::nullopt},
      {"1:0,2:0,3:0,4:0,5:0,6:0,7:0,8:0,9:0,10:0,11:0,12:0,13:0,14:0,15:0,16:0,17:0,18:0,19:0,100:0",
       std::vector<Stage>{{1, 0s},  {2, 0s},  {3, 0s},  {4, 0s},  {5, 0s},  {6, 0s},  {7, 0s},
                          {8, 0s},  {9, 0s},  {10, 0s}, {11, 0s}, {12, 0s}, {13, 0s}, {14, 0s},
                          {15, 0s}, {16, 0s}, {17, 0s}, {18, 0s}, {19, 0s}, {100, 0s}}},
      {"1:0,2:0,3:0,4:0,5:0,6:0,7:0,8:0,9:0,10:0,11:0,12:0,13:0,14:0,15:0,16:0,17:0,18:0,19:0,20:0,100:0",
       std::nullopt},  // twenty-one stages
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseStages(c.text);
    EXPECT_EQ(got, c.want);
    if (got) {
      // The text written from a parsed list must parse back to the same list, so spaces as in " 5
      // : 60 " may be lost but no share or duration may change.
      EXPECT_EQ(ParseStages(StagesText(*got)), got);
    }
  }
}

TEST(GateOf, EachState) {
  Rollout r;
  r.prev = "2.0.0";
  r.stages = {{10, 0s}, {50, 0s}, {100, 0s}};
  // Stages count from zero, so stage 1 is the 50 percent one and its gate lets in places below
  // 5000.
  r.stage = 1;
  struct Case {
    RolloutState state;
    std::optional<int> inBelow;
  };
  const Case cases[] = {{RolloutState::Running, 5000},
                        {RolloutState::Halted, 0},
                        {RolloutState::Aborted, 0},
                        {RolloutState::Completed, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(Name(c.state)));
    r.state = c.state;
    const auto g = GateOf(r);
    // A fatal check, because the expected value is dereferenced below on the strength of it.
    ASSERT_EQ(g.has_value(), c.inBelow.has_value());
    if (g) {
      EXPECT_EQ(g->inBelow, *c.inBelow);
      EXPECT_EQ(g->prev, "2.0.0");
    }
  }
  r.state = RolloutState::Running;
  r.stage = 7;  // past the stages: nobody in
  EXPECT_EQ(GateOf(r)->inBelow, 0);
}

TEST(Evaluate, WhatTheStageCountsCallFor) {
  const Instant t0{std::chrono::sys_days{std::chrono::year{2027} / 1 / 1}};
  Rollout r;
  r.stages = {{10, 3600s}, {50, 3600s}, {100, 0s}};
  r.successPct = 90;
  r.errorPct = 10;
  r.stageAt = t0;
  r.base = {100, 80, 5};  // before this stage: not this stage's figures
  struct Case {
    // Each case sets the stage and state anew; the thresholds, start time and base are shared by
    // all of them.
    const char* name;
    int stage;
    RolloutState state;
    Counts totals;
    std::chrono::seconds after;
    std::optional<Move::Kind> want;
  };
  // Totals are judged after the base is taken off. {200, 180, 5} less {100, 80, 5} leaves 100
  // offers, 100 successes and no failures, while 169 successes leave 89 of 100, just under the 90
  // percent asked for. With 15 failures 10 of 100 remain, which reaches the limit and halts after
  // one second, without waiting for the stage's 3600 seconds.
  const Case cases[] = {
      {"no offers yet", 0, RolloutState::Running, {100, 80, 5}, 7200s, std::nullopt},
      {"succeeded enough, too early", 0, RolloutState::Running, {200, 180, 5}, 3599s, std::nullopt},
      {"succeeded enough after the minimum", 0, RolloutState::Running, {200, 180, 5}, 3600s, Move::Advance},
      {"just below the success share", 0, RolloutState::Running, {200, 169, 5}, 7200s, std::nullopt},
      {"failed share reached: halts at once", 0, RolloutState::Running, {200, 100, 15}, 1s, Move::Halt},
      {"failed share just below", 0, RolloutState::Running, {200, 100, 14}, 1s, std::nullopt},
      {"failures win over successes", 0, RolloutState::Running, {200, 190, 15}, 7200s, Move::Halt},
      {"the last stage completes", 2, RolloutState::Running, {200, 190, 5}, 0s, Move::Complete},
      {"a halted rollout stays", 0, RolloutState::Halted, {200, 200, 5}, 7200s, std::nullopt},
      {"a completed rollout stays", 2, RolloutState::Completed, {200, 100, 100}, 7200s, std::nullopt},
      {"an aborted rollout stays", 1, RolloutState::Aborted, {200, 100, 100}, 7200s, std::nullopt},
      {"a stage past the list does nothing", 5, RolloutState::Running, {200, 100, 100}, 7200s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.stage = c.stage;
    r.state = c.state;
    // The current time is an argument, so 3599 and 3600 seconds can be tested exactly and without
    // waiting.
    const auto m = Evaluate(r, c.totals, t0 + c.after);
    ASSERT_EQ(m.has_value(), c.want.has_value());
    if (m) {
      EXPECT_EQ(m->kind, *c.want);
      // A move carries the stage's own counts, not the running totals.
      EXPECT_EQ(m->stage, c.totals - r.base);
    }
  }
}

}  // namespace
}  // namespace fwmgr::internal
