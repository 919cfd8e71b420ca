// The database stops answering under load (connections stay open, nothing comes back). Requests that need it
// must end with the standard failure reply within the statement limits, requests that do not need it must go
// on being served meanwhile, and the service must work again as soon as the database answers.
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "../e2e/harness.h"
#include "faults.h"
#include "sqo/testing/test_db.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr const char* kFailure = "Request failed due to a technical issue. Please retry later or contact support.";

Answer ask(const std::string& sn) {
  return Call("POST", "/api/device/active",
              {{"sid", "1001"}, {"secret", kSecretA}, {"sn", sn}, {"operate", "ask"}, {"netid", "B:n1"}});
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The statement limits of the DSN hold for a connection that was working when the server froze.
TEST(DatabaseFreezeDirect, AStatementOnAWorkingConnectionEndsAtTheReadLimit) {
  auto server = sqo::testing::ServerDsn();
  if (!server || !faults::DbProxy()) GTEST_SKIP() << "TOLVA_TEST_DB_* not set";
  sqo::DSN dsn = *server;
  dsn.Host = "127.0.0.1";
  dsn.Port = faults::DbProxy()->Port();
  dsn.Args["timeout"] = "2s";
  dsn.Args["readTimeout"] = "2s";
  dsn.Args["writeTimeout"] = "2s";
  auto db = dsn.Connect();
  // A spell of refusals that ends at once: the first statement after the thaw probes, and must get through.
  db->SetFailFast(std::chrono::nanoseconds(1));
  db->Query("SELECT 1");  // a pooled, working connection
  faults::DbProxy()->Freeze();
  auto t = Clock::now();
  EXPECT_THROW(db->Query("SELECT 2"), sqo::DbError);
  double took = secondsSince(t);
  EXPECT_TRUE(db->KnownDown()) << "a statement that waited out the read limit began no fail-fast spell";
  faults::DbProxy()->Thaw();
  EXPECT_LT(took, 10.0) << "the statement waited for the frozen server";
  EXPECT_NO_THROW(db->Query("SELECT 3"));
  EXPECT_FALSE(db->KnownDown());
}

using DatabaseFreeze = E2ETest;

TEST_F(DatabaseFreeze, StatementsTimeOutOthersKeepServingRecoveryIsImmediate) {
  ASSERT_EQ(ask("BS1-24A1-00001").code(), 200);
  // The console's labels are cached once read, as in any running service.
  ASSERT_EQ(Call("GET", "/api/ui/rights", {{"t", kAdminToken}}).code(), 200);

  faults::DbProxy()->Freeze();
  // More database requests than the server has workers.
  const auto started = Clock::now();
  std::vector<std::future<Answer>> waiting;
  for (int i = 0; i < 80; ++i) {
    waiting.push_back(std::async(std::launch::async, [i] {
      auto t = Clock::now();
      Answer a = ask("BS1-24A1-0000" + std::to_string(1 + i % 5));
      a.raw += " after " + std::to_string(secondsSince(t)) + " s";
      return a;
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The token check and the version need no database: they answer while the database requests wait. Before,
  // the waiting requests held every worker and these took seconds.
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    auto rights = Call("GET", "/api/ui/rights", {{"t", kAdminToken}});
    EXPECT_EQ(rights.code(), 200) << rights.raw;
    EXPECT_LT(secondsSince(t), 2.0) << "rights waited for the frozen database";
    t = Clock::now();
    EXPECT_EQ(Call("GET", "/api/version").status, 200);
    EXPECT_LT(secondsSince(t), 2.0);
  }

  // Every database request ends, while the database is still frozen, with the standard failure reply.
  for (auto& f : waiting) {
    ASSERT_EQ(f.wait_until(started + std::chrono::seconds(30)), std::future_status::ready)
        << "a request waited as long as the database was frozen";
    Answer a = f.get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.code(), 500) << a.raw;
    EXPECT_EQ(a.mesg(), kFailure);
  }

  faults::DbProxy()->Thaw();
  // Requests are refused at once until the fail-fast spell is over and a probe finds the database back.
  auto t = Clock::now();
  Answer again;
  do {
    again = ask("BS1-24A1-00002");
    if (again.code() != 200) {
      EXPECT_EQ(again.mesg(), kFailure) << again.raw;
    }
  } while (again.code() != 200 && secondsSince(t) < 5.0);
  EXPECT_EQ(again.code(), 200) << again.raw;
  EXPECT_LT(secondsSince(t), 5.0) << "recovery waited";
  ASSERT_TRUE(Stack::Get()->Alive()) << Stack::Get()->ServiceErrors();
}

}  // namespace
