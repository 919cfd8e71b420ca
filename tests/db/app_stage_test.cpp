// The stored stages of staged app publications: the table made at start-up, and the timed advances the
// keeper writes forward, on the private MariaDB at chosen instants.
#include "tolva/app_stage.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using namespace tolva::appstage;

class AppStageStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = persist::TestDb();
    if (!db_) GTEST_SKIP() << "TOLVA_TEST_DB_* not set (scripts/db start)";
    EnsureTable(*db_);
    EnsureTable(*db_);  // a second start finds it
    db_->Exec("DELETE FROM pub_app_stage");
  }
  void put(const char* prod, std::int64_t rev, const std::vector<Stage>& plan, int stage, State state,
           std::int64_t since) {
    db_->Exec("INSERT INTO pub_app_stage (prod,rev,plan,stage,state,since) VALUES (?,?,?,?,?,?)", prod, rev,
              EncodePlan(plan), stage, static_cast<int>(state), since);
  }
  std::shared_ptr<sqo::DB> db_;
};

TEST_F(AppStageStore, StartLoadAndRemove) {
  const std::vector<Stage> plan = {{10, 60}, {100, 0}};
  const std::int64_t t0 = NowMillis() + 10LL * 365 * 24 * 3600 * 1000;  // never due for a running service
  Start(*db_, "AppA", 6, plan, t0);
  auto rec = Load(*db_, "AppA", 6);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->plan, plan);
  EXPECT_EQ(rec->pos, (Position{0, t0}));
  EXPECT_EQ(rec->state, State::Running);
  // Publishing in stages again starts them over.
  db_->Exec("UPDATE pub_app_stage SET stage=1,state=1 WHERE prod='AppA' AND rev=6");
  Start(*db_, "AppA", 6, plan, t0 + 9000);
  EXPECT_EQ(Load(*db_, "AppA", 6)->pos, (Position{0, t0 + 9000}));
  EXPECT_EQ(Load(*db_, "AppA", 6)->state, State::Running);
  Remove(*db_, "AppA", 6);
  EXPECT_FALSE(Load(*db_, "AppA", 6));
}

TEST_F(AppStageStore, TimedAdvancesAreWrittenForwardOnce) {
  const std::vector<Stage> timed = {{10, 60}, {50, 60}, {100, 0}};
  const std::vector<Stage> manual = {{10, 0}, {100, 0}};
  // Instants far ahead of the clock: a service process on this database never finds these rows due.
  const std::int64_t t0 = NowMillis() + 10LL * 365 * 24 * 3600 * 1000;
  put("AppA", 1, timed, 0, State::Running, t0);           // due: two stages at 130 s
  put("AppA", 2, timed, 0, State::Running, t0 + 100000);  // not due yet
  put("AppA", 3, timed, 0, State::Halted, t0);            // halted: stays
  put("AppA", 4, timed, 1, State::Aborted, t0);           // aborted: stays
  put("AppA", 5, manual, 0, State::Running, t0);          // waits for the operator
  put("AppB", 1, timed, 2, State::Running, t0);           // at the last stage


  EXPECT_EQ(RecordTimedAdvances(*db_, t0 + 130000), 1u);
  struct Want {
    const char* prod;
    std::int64_t rev;
    Position pos;
  };
  const Want wants[] = {{"AppA", 1, {2, t0 + 120000}}, {"AppA", 2, {0, t0 + 100000}}, {"AppA", 3, {0, t0}},
                        {"AppA", 4, {1, t0}},           {"AppA", 5, {0, t0}},           {"AppB", 1, {2, t0}}};
  for (const auto& w : wants) {
    SCOPED_TRACE(std::string(w.prod) + " " + std::to_string(w.rev));
    auto rec = Load(*db_, w.prod, w.rev);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->pos, w.pos);
  }
  // Nothing is due any more at that instant; later the second one is.
  EXPECT_EQ(RecordTimedAdvances(*db_, t0 + 130000), 0u);
  EXPECT_EQ(RecordTimedAdvances(*db_, t0 + 160000), 1u);
  EXPECT_EQ(Load(*db_, "AppA", 2)->pos, (Position{1, t0 + 160000}));
}

}  // namespace
