// The readiness decision: only what stops this instance from serving makes it unready.
#include "tolva/ops.h"

#include <gtest/gtest.h>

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

}  // namespace
