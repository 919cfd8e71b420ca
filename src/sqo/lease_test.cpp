// Leases against the private MariaDB (the database comes from db_test.cpp's environment in the same binary).
// Another process's claim is written into the row directly: this process has one holder name.
#include "sqo/lease.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/process_tag.h"
#include "sqo/testing/test_db.h"

namespace {

using namespace std::chrono_literals;

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dsn = sqo::testing::FreshDatabase::Dsn();
    if (!dsn) GTEST_SKIP() << "TOLVA_TEST_DB_* not set (scripts/db start)";
    db_ = dsn->Connect();
    db_->Exec("DROP TABLE IF EXISTS lease_t");
    leases_ = std::make_unique<sqo::Leases>(*db_, "lease_t");
    leases_->EnsureTable();
    leases_->EnsureTable();  // a second start finds it there
  }

  std::string holderOf(const std::string& name) {
    auto rows = sqo::FetchRows(db_->Query("SELECT holder FROM lease_t WHERE name=?", name));
    return rows.empty() ? "(none)" : rows[0].Str("holder");
  }
  void heldElsewhere(const std::string& name, const char* expiresIn) {
    db_->Exec(std::string("REPLACE INTO lease_t (name,holder,expires) VALUES (?,'other/1/x',NOW(3)+INTERVAL ") +
                  expiresIn + ")",
              name);
  }

  std::shared_ptr<sqo::DB> db_;
  std::unique_ptr<sqo::Leases> leases_;
};

TEST_F(LeaseTest, AFreeLeaseIsTakenAndItsHolderRenewsIt) {
  EXPECT_TRUE(leases_->Take("a", 30s));
  EXPECT_EQ(holderOf("a"), sqo::Leases::Holder());
  // Renewed at once, within the same millisecond as likely as not: still held.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(leases_->Take("a", 30s)) << i;
  EXPECT_TRUE(leases_->Take("b", 30s));  // another name is another lease
}

TEST_F(LeaseTest, ALiveClaimOfAnotherProcessRefusesAndALapsedOneIsTakenOver) {
  struct Case {
    const char* expiresIn;
    bool taken;
  };
  const Case cases[] = {{"30 SECOND", false}, {"1 HOUR", false}, {"-1 SECOND", true}, {"-1 DAY", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiresIn);
    heldElsewhere("m", c.expiresIn);
    EXPECT_EQ(leases_->Take("m", 30s), c.taken);
    EXPECT_EQ(holderOf("m"), c.taken ? sqo::Leases::Holder() : "other/1/x");
  }
}

TEST_F(LeaseTest, ReleaseRemovesOnlyThisProcesssClaim) {
  ASSERT_TRUE(leases_->Take("r", 30s));
  leases_->Release("r");
  EXPECT_EQ(holderOf("r"), "(none)");
  heldElsewhere("r", "30 SECOND");
  leases_->Release("r");
  EXPECT_EQ(holderOf("r"), "other/1/x");
  EXPECT_FALSE(leases_->Take("r", 30s));
}

// A holder that ended on this host (killed, say) is taken over before its lease lapses; one that lives is not.
TEST_F(LeaseTest, AClaimOfAnEndedProcessOfThisHostIsTakenOver) {
  using base::testing::TagWithPid;
  const std::string me = sqo::Leases::Holder();
  const pid_t ended = base::testing::EndedPid();
  ASSERT_GT(ended, 0);
  db_->Exec("REPLACE INTO lease_t (name,holder,expires) VALUES ('d',?,NOW(3)+INTERVAL 1 HOUR)",
            TagWithPid(std::to_string(ended)));
  EXPECT_TRUE(leases_->Take("d", 30s));
  EXPECT_EQ(holderOf("d"), me);
  db_->Exec("REPLACE INTO lease_t (name,holder,expires) VALUES ('d',?,NOW(3)+INTERVAL 1 HOUR)",
            TagWithPid(std::to_string(::getppid())));
  EXPECT_FALSE(leases_->Take("d", 30s));
}

TEST_F(LeaseTest, NamesOutsideTheColumnAreRefused) {
  EXPECT_THROW(leases_->Take("", 30s), act::Error);
  EXPECT_THROW(leases_->Take(std::string(65, 'n'), 30s), act::Error);
}

}  // namespace
