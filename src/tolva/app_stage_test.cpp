/*
 * Exercises the share, plan, timing and offer functions without a database or a real clock: ids
 * are generated and every time is passed in as a number. The share tests draw 10000 ids with
 * phones() and ask inStage() who is in at a given percent, so two answers can be compared client
 * by client through the same index. The plan tests run operator text through parsing, encoding and
 * decoding. The timing and offer tests build positions and records by hand, with durations in
 * seconds but start and current time in milliseconds.
 */
#include "tolva/app_stage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tolva::appstage {
namespace {

constexpr int kClients = 10000;

// The ids are distinct and the same on every run, since the number grows by 7 from a fixed start.
// The largest is 10000000 + 9999 * 7 = 10069993, still eight digits, so an id is 11 characters and
// fits the buffer with its terminator.
std::vector<std::string> phones() {
  std::vector<std::string> out;
  for (int i = 0; i < kClients; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "138%08d", 10000000 + i * 7);
    out.emplace_back(buf);
  }
  return out;
}

std::vector<bool> inStage(const std::vector<std::string>& ids, const std::string& prod, std::int64_t rev, int percent) {
  std::vector<bool> out;
  for (const auto& id : ids) out.push_back(InStage(id, prod, rev, percent));
  return out;
}

// One point is 100 of the 10000 clients, so at 25 percent between 2400 and 2600 must be in. Ids
// and hash are fixed, so the counts do not vary between runs; a change of the hash or of its key
// can move them.
TEST(AppStageShare, WithinOnePointAtTenThousandClients) {
  const auto ids = phones();
  for (int percent : {1, 5, 10, 25, 50, 75, 90, 99, 100}) {
    SCOPED_TRACE(percent);
    int in = 0;
    for (bool b : inStage(ids, "Ostra", 12, percent)) in += b;
    EXPECT_NEAR(100.0 * in / kClients, percent, 1.0);
  }
}

TEST(AppStageShare, RaisingTheShareKeepsEveryClientIn) {
  const auto ids = phones();
  const int steps[] = {1, 10, 25, 50, 99, 100};
  // Starting from the first step makes the first round compare 1 percent with itself; each later
  // round compares with the step before it.
  std::vector<bool> before = inStage(ids, "Ostra", 12, steps[0]);
  for (int percent : steps) {
    SCOPED_TRACE(percent);
    const std::vector<bool> after = inStage(ids, "Ostra", 12, percent);
    int lost = 0;
    for (int i = 0; i < kClients; ++i) lost += before[i] && !after[i];
    EXPECT_EQ(lost, 0);
    before = after;
  }
  // The 10 % named above, checked against 50 % once more by name.
  const auto ten = inStage(ids, "Ostra", 12, 10), fifty = inStage(ids, "Ostra", 12, 50);
  int kept = 0, tenCount = 0;
  for (int i = 0; i < kClients; ++i) {
    tenCount += ten[i];
    kept += ten[i] && fifty[i];
  }
  // Without this check an empty 10 percent stage would satisfy the next line with 0 of 0.
  EXPECT_GT(tenCount, 0);
  EXPECT_EQ(kept, tenCount);
}

// Two independent draws of 10 percent share 0.1 * 0.1 = 1 percent, about 100 clients. If the
// product or the revision dropped out of the hash, one of the two pairs would pick identical
// clients and overlap at about 10 percent.
TEST(AppStageShare, EachReleaseDrawsItsOwnClients) {
  // The first 10 % of one release should not be the first 10 % of the next: overlap near 1 %, not 10 %.
  const auto ids = phones();
  for (const auto& [prodB, revB] : std::vector<std::pair<std::string, std::int64_t>>{{"Ostra", 13}, {"Other", 12}}) {
    SCOPED_TRACE(prodB + std::to_string(revB));
    const auto a = inStage(ids, "Ostra", 12, 10), b = inStage(ids, prodB, revB, 10);
    int both = 0;
    for (int i = 0; i < kClients; ++i) both += a[i] && b[i];
    EXPECT_LT(100.0 * both / kClients, 2.0);
  }
}

TEST(AppStageShare, PlacesAreStableAndBounded) {
  // For the pair below, a key that put the revision directly before the id would read
  // 12113800000001 both times, from 12 + 113800000001 and from 121 + 13800000001.
  EXPECT_EQ(Bucket("13800000001", "Ostra", 12), Bucket("13800000001", "Ostra", 12));
  // The parts of the key cannot run into each other.
  EXPECT_NE(Bucket("113800000001", "Ostra", 12), Bucket("13800000001", "Ostra", 121));
  // Bucket has to stay in range for an empty id and for bytes that are not valid UTF-8 as well;
  // treating the empty id specially is left to InStage.
  for (const char* id : {"", "x", "13800000001", "\xff\xfe"}) {
    const int b = Bucket(id, "Ostra", 12);
    EXPECT_GE(b, 0);
    EXPECT_LT(b, kBasisPoints);
  }
  // A client without an identifier has no place until everybody is in.
  EXPECT_FALSE(InStage("", "Ostra", 12, 99));
  EXPECT_TRUE(InStage("", "Ostra", 12, 100));
}

TEST(AppStagePlan, ParsesTheOperatorsText) {
  struct Case {
    const char* text;
    std::vector<Stage> plan;
  };
  // Durations are kept in whole seconds: 24h is 86400 and 1h30m is 3600 + 1800 = 5400. Blanks
  // around the parts are ignored, and a duration of 0 equals none.
  const Case cases[] = {
      {"100", {{100, 0}}},
      {"10:24h,50:1h30m,100", {{10, 86400}, {50, 5400}, {100, 0}}},
      {" 1 : 90s , 100 : 0 ", {{1, 90}, {100, 0}}},
      {"5:0.5s,100", {{5, 1}, {100, 0}}},  // partial seconds round up, so a duration is never lost
      {"1,2,3,4,5,6,7,8,9,100", {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {100, 0}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(ParseStages(k.text), k.plan);
    // The stored form must lose nothing, so each accepted plan has to come back equal.
    EXPECT_EQ(DecodePlan(EncodePlan(k.plan)), k.plan);
  }
}

TEST(AppStagePlan, RefusesWhatIsNoPlan) {
  struct Case {
    const char* text;
    const char* mesg;
  };
  // The messages are compared in full, so rewording one means changing it here too. 9000h is 375
  // days and breaks the limit of 366, while the far longer duration after it is refused as a
  // format error.
  const Case cases[] = {
      {"", "'stages'不能为空"},
      {"  ", "'stages'不能为空"},
      {"10,50", "最后一个阶段必须为100%"},
      {"50,10,100", "阶段的百分比必须逐个增大"},
      {"10,10,100", "阶段的百分比必须逐个增大"},
      {"0,100", "阶段'0'格式错误,应为 百分比[:最短时长],如 10:24h"},
      {"101", "阶段'101'格式错误,应为 百分比[:最短时长],如 10:24h"},
      {"-5,100", "阶段'-5'格式错误,应为 百分比[:最短时长],如 10:24h"},
      {"10%,100", "阶段'10%'格式错误,应为 百分比[:最短时长],如 10:24h"},
      {"10:1d,100", "阶段'10:1d'格式错误,应为 百分比[:最短时长],如 10:24h"},
      {"10:-1h,100", "阶段'10:-1h'格式错误,应为 百分比[:最短时长],如 10:24h"},
      {"10:,100", "阶段'10:'格式错误,应为 百分比[:最短时长],如 10:24h"},
      {"10,,100", "阶段''格式错误,应为 百分比[:最短时长],如 10:24h"},
      {"99999999999999999999,100", "阶段'99999999999999999999'格式错误,应为 百分比[:最短时长],如 10:24h"},
      {"10:9000h,100", "阶段'10:9000h'的最短时长超过366天"},
      {"10:99999999999999999h,100", "阶段'10:99999999999999999h'格式错误,应为 百分比[:最短时长],如 10:24h"},
      {"1,2,3,4,5,6,7,8,9,10,100", "阶段不能超过10个"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    try {
      ParseStages(k.text);
      ADD_FAILURE() << "accepted";
    } catch (const zep::Reply& r) {
      // Only a zep::Reply counts as a refusal; an exception of another type leaves the loop and
      // fails the test.
      EXPECT_EQ(r.Code, 400);
      EXPECT_EQ(r.Mesg(), k.mesg);
    }
  }
}

TEST(AppStagePlan, StoredTextThatIsNoPlanRaises) {
  // These cover a wrong shape, a percent outside 1 to 100, a negative duration, a missing duration
  // and a percent stored as text. The type of the exception is left open, unlike for operator
  // text.
  for (const char* text : {"", "[]", "{}", "[[0,0]]", "[[10,-1]]", "[[10]]", "[[\"10\",0]]", "[[101,0]]", "nope"}) {
    SCOPED_TRACE(text);
    EXPECT_ANY_THROW(DecodePlan(text));
  }
}

TEST(AppStageTime, StagesAdvanceByTheirMinimumDuration) {
  const std::vector<Stage> plan = {{10, 60}, {50, 120}, {100, 0}};
  const std::vector<Stage> manual = {{10, 60}, {50, 0}, {100, 0}};
  struct Case {
    const char* what;
    const std::vector<Stage>* plan;
    Position stored;
    State state;
    std::int64_t now;
    Position want;
  };
  // In the case of two stages at once, stage 0 ends at 1000 + 60000 = 61000 and stage 1 at 61000 +
  // 120000 = 181000, which is exactly now, so reaching the end already counts as passed. A start
  // is computed from the previous end and not taken from the clock. An index past the plan falls
  // back to the last stage and keeps its start.
  const Case cases[] = {
      {"before the first duration", &plan, {0, 1000}, State::Running, 1000 + 59999, {0, 1000}},
      {"at the first duration", &plan, {0, 1000}, State::Running, 1000 + 60000, {1, 61000}},
      {"the second begins where the first ended", &plan, {0, 1000}, State::Running, 1000 + 179999, {1, 61000}},
      {"two stages at once", &plan, {0, 1000}, State::Running, 1000 + 180000, {2, 181000}},
      {"the last stage stays", &plan, {2, 0}, State::Running, 1LL << 50, {2, 0}},
      {"a stage without a duration waits for the operator", &manual, {0, 0}, State::Running, 1LL << 50, {1, 60000}},
      {"halted stays", &plan, {0, 1000}, State::Halted, 1LL << 50, {0, 1000}},
      {"aborted stays", &plan, {1, 1000}, State::Aborted, 1LL << 50, {1, 1000}},
      {"a clock behind the start", &plan, {0, 1000}, State::Running, 0, {0, 1000}},
      {"a stored index past the plan", &plan, {7, 5}, State::Running, 5, {2, 5}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const Position got = Effective(*k.plan, k.stored, k.state, k.now);
    EXPECT_EQ(got.stage, k.want.stage);
    EXPECT_EQ(got.since, k.want.since);
  }
}

TEST(AppStageOffer, HaltedAndAbortedOfferNothing) {
  // A client inside the first stage: it is offered the release only while the stages run.
  std::string inside;
  // Ten percent of 10000 basis points is 1000, so a place below 1000 lies in the first stage.
  // About one number in ten qualifies, which ends the search soon.
  for (int i = 0; inside.empty(); ++i) {
    if (Bucket(std::to_string(i), "Ostra", 12) < 1000) inside = std::to_string(i);
  }
  Staged rec{{{10, 0}, {100, 0}}, {0, 0}, State::Running};
  EXPECT_TRUE(Offers(rec, inside, "Ostra", 12, 0));
  rec.state = State::Halted;
  EXPECT_FALSE(Offers(rec, inside, "Ostra", 12, 0));
  rec.state = State::Aborted;
  // Stage 1 holds everybody, so the refusal can only come from the aborted state. The position
  // stays there for the next check, where even a client without an id is in.
  rec.pos.stage = 1;
  EXPECT_FALSE(Offers(rec, inside, "Ostra", 12, 0));
  rec.state = State::Running;
  EXPECT_TRUE(Offers(rec, "", "Ostra", 12, 0));

  // The next stage is due at 1000 + 60 * 1000 = 61000. A halted plan does not advance by itself
  // and reports 0.
  const zep::Json v = View(Staged{{{10, 60}, {100, 0}}, {0, 1000}, State::Running}, 2000);
  EXPECT_EQ(v["stage"], 0);
  EXPECT_EQ(v["percent"], 10);
  EXPECT_EQ(v["state"], "running");
  EXPECT_EQ(v["next"], 61000);
  EXPECT_EQ(View(Staged{{{10, 60}, {100, 0}}, {0, 1000}, State::Halted}, 2000)["next"], 0);
}

}  // namespace
}  // namespace tolva::appstage
