#include "sqo/internal/fail_fast.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sqo/sqo.h"
#include "sqo/testing/silent_server.h"

namespace {

using namespace std::chrono_literals;
using sqo::internal::FailFast;
using Admit = FailFast::Admit;

// Client error codes as the client library numbers them.
constexpr unsigned kConnHostError = 2003;  // refused, or no connection within the limit
constexpr unsigned kServerLost = 2013;     // no answer within the read limit
constexpr unsigned kServerGone = 2006;     // a connection found dead
constexpr unsigned kNoSuchTable = 1146;    // the server answered

sqo::DbError err(unsigned code) {
  return sqo::DbError(code, "HY000", "text of " + std::to_string(code));
}

// One step of a history: at a time (seconds after the start), something happens; for an Enter, what it
// must answer.
struct Step {
  double at;
  enum { kEnter, kFail, kWorked, kProbeEnded } what;
  unsigned code = 0;               // kFail
  std::optional<Admit> want = {};  // kEnter
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(FailFast, Histories) {
  const Case cases[] = {
      {"a server error is an answer: no spell",
       {{0, Step::kFail, kNoSuchTable}, {0.1, Step::kEnter, 0, Admit::kGo}}},
      {"a dead idle connection says nothing about the server now",
       {{0, Step::kFail, kServerGone}, {0.1, Step::kEnter, 0, Admit::kGo}}},
      {"after a time-out: refused for the spell, then one probe at a time",
       {{0, Step::kFail, kServerLost},
        {0.1, Step::kEnter, 0, Admit::kRefuse},
        {2.9, Step::kEnter, 0, Admit::kRefuse},
        {3.0, Step::kEnter, 0, Admit::kProbe},
        {3.1, Step::kEnter, 0, Admit::kRefuse},  // the probe is out
        {60, Step::kEnter, 0, Admit::kRefuse},   // however long it takes
        {61, Step::kWorked},
        {61, Step::kEnter, 0, Admit::kGo},
        {61, Step::kEnter, 0, Admit::kGo}}},
      {"a failed probe begins the next spell",
       {{0, Step::kFail, kConnHostError},
        {3, Step::kEnter, 0, Admit::kProbe},
        {5, Step::kFail, kConnHostError},
        {5, Step::kProbeEnded},
        {7.9, Step::kEnter, 0, Admit::kRefuse},
        {8, Step::kEnter, 0, Admit::kProbe}}},
      {"a probe back without a verdict lets the next caller probe",
       {{0, Step::kFail, kServerLost},
        {3, Step::kEnter, 0, Admit::kProbe},
        {3.5, Step::kProbeEnded},
        {3.5, Step::kEnter, 0, Admit::kProbe},
        {3.6, Step::kEnter, 0, Admit::kRefuse}}},
      {"failures of statements already under way renew the spell",
       {{0, Step::kFail, kServerLost},
        {2, Step::kFail, kServerLost},
        {4, Step::kEnter, 0, Admit::kRefuse},
        {5, Step::kEnter, 0, Admit::kProbe}}},
      {"an answer during the spell ends it",
       {{0, Step::kFail, kServerLost}, {1, Step::kWorked}, {1, Step::kEnter, 0, Admit::kGo}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailFast ff(3s);
    const auto t0 = FailFast::Clock::time_point{} + 1h;
    int i = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      auto now =
          t0 + std::chrono::duration_cast<FailFast::Clock::duration>(std::chrono::duration<double>(s.at));
      switch (s.what) {
        case Step::kEnter:
          EXPECT_EQ(ff.Enter(now), *s.want);
          break;
        case Step::kFail:
          ff.Failed(err(s.code), now);
          break;
        case Step::kWorked:
          ff.Worked();
          break;
        case Step::kProbeEnded:
          ff.ProbeEnded();
          break;
      }
    }
  }
}

TEST(FailFast, RefusalsCarryTheFailureThatBeganTheSpell) {
  FailFast ff(3s);
  const auto now = FailFast::Clock::now();
  EXPECT_FALSE(ff.Down());
  EXPECT_TRUE(ff.Failed(sqo::DbError(kServerLost, "HY000", "Lost connection to server during query"), now));
  EXPECT_TRUE(ff.Down());
  sqo::DbError r = ff.Refusal();
  EXPECT_EQ(r.Code(), kServerLost);
  EXPECT_EQ(r.SqlState(), "HY000");
  EXPECT_EQ(std::string(r.what()).rfind("Error 2013 (HY000): Lost connection to server during query (", 0),
            0u)
      << r.what();
  ff.Worked();
  EXPECT_FALSE(ff.Down());
}

TEST(FailFast, NoSpellWhenSwitchedOff) {
  FailFast ff(0s);
  const auto now = FailFast::Clock::now();
  EXPECT_FALSE(ff.Failed(err(kServerLost), now));
  EXPECT_EQ(ff.Enter(now), Admit::kGo);
  FailFast on(3s);
  on.Failed(err(kServerLost), now);
  on.SetSpell(0s);  // switching it off ends a spell under way
  EXPECT_EQ(on.Enter(now), Admit::kGo);
}

}  // namespace

// ---- the pool in front of a server that does not answer

namespace {

using sqo::testing::SilentServer;

std::shared_ptr<sqo::DB> dbAt(int port, const char* limits) {
  sqo::DSN dsn{.Host = "127.0.0.1", .Port = port, .User = "u"};
  dsn.Args["timeout"] = limits;
  dsn.Args["readTimeout"] = limits;
  dsn.Args["writeTimeout"] = limits;
  return dsn.Connect();
}

// Every way in to the server a caller has.
const std::vector<std::pair<const char*, std::function<void(sqo::DB&)>>> kStatements = {
    {"query", [](sqo::DB& db) { db.Query("SELECT 1"); }},
    {"exec", [](sqo::DB& db) { db.Exec("DO ?", 1); }},
    {"prepare", [](sqo::DB& db) { db.Prepare("SELECT ?"); }},
    {"ping", [](sqo::DB& db) { db.Ping(); }},
    {"begin", [](sqo::DB& db) { sqo::Begin(db); }},
};

unsigned codeOf(const std::function<void(sqo::DB&)>& fn, sqo::DB& db) {
  try {
    fn(db);
  } catch (const sqo::DbError& e) {
    return e.Code();
  }
  ADD_FAILURE() << "no database error";
  return 0;
}

}  // namespace

TEST(PoolFailFast, AServerThatDoesNotAnswerIsNotTriedAgainDuringTheSpell) {
  SilentServer server;
  auto db = dbAt(server.Port(), "1s");
  db->SetFailFast(1h);
  const unsigned first = codeOf(kStatements[0].second, *db);  // waits out the connect limit once
  EXPECT_EQ(server.Accepted(), 1u);
  EXPECT_TRUE(db->KnownDown());
  for (int round = 0; round < 4; ++round) {
    for (const auto& [name, fn] : kStatements) {
      SCOPED_TRACE(name);
      EXPECT_EQ(codeOf(fn, *db), first) << "not the error callers of an unreachable server get";
    }
  }
  EXPECT_EQ(server.Accepted(), 1u) << "statements went to the server during the spell";
  auto s = db->GetStats();
  EXPECT_EQ(s.fail_fast_refused, static_cast<std::int64_t>(4 * kStatements.size()));
  EXPECT_EQ(s.open, 0);
  EXPECT_EQ(s.in_use, 0);
}

TEST(PoolFailFast, ARefusedConnectionBeginsTheSpellToo) {
  // A port nobody listens on, as a stopped server's.
  int port = 0;
  {
    SilentServer gone;
    port = gone.Port();
  }
  auto db = dbAt(port, "1s");
  db->SetFailFast(1h);
  const unsigned first = codeOf(kStatements[0].second, *db);
  for (const auto& [name, fn] : kStatements) {
    SCOPED_TRACE(name);
    EXPECT_EQ(codeOf(fn, *db), first);
  }
  auto s = db->GetStats();
  EXPECT_EQ(s.opened, 1) << "connections were tried during the spell";
  EXPECT_EQ(s.fail_fast_refused, static_cast<std::int64_t>(kStatements.size()));
}

TEST(PoolFailFast, OneProbeAtATimeAfterTheSpell) {
  SilentServer server;
  auto db = dbAt(server.Port(), "60s");  // the probe waits until the server lets it go
  db->SetFailFast(1ns);                  // over as soon as it began: the next caller probes
  std::thread first([&] { codeOf(kStatements[0].second, *db); });
  ASSERT_TRUE(server.WaitAccepted(1));
  server.LetGo();
  first.join();
  ASSERT_TRUE(db->KnownDown());

  std::thread probe([&] { codeOf(kStatements[0].second, *db); });
  ASSERT_TRUE(server.WaitAccepted(2));  // the probe is waiting on the server
  for (const auto& [name, fn] : kStatements) {
    SCOPED_TRACE(name);
    codeOf(fn, *db);  // refused at once: a second probe would wait here for a minute
  }
  EXPECT_EQ(server.Accepted(), 2u);
  EXPECT_EQ(db->GetStats().fail_fast_refused, static_cast<std::int64_t>(kStatements.size()));
  server.LetGo();
  probe.join();
  EXPECT_TRUE(db->KnownDown());

  // The failed probe began a new (instant) spell: the next caller probes again.
  std::thread again([&] { codeOf(kStatements[0].second, *db); });
  ASSERT_TRUE(server.WaitAccepted(3));
  server.LetGo();
  again.join();
  EXPECT_EQ(server.Accepted(), 3u);
}

TEST(PoolFailFast, CallersWaitingForAConnectionAreRefusedWhenTheSpellBegins) {
  SilentServer server;
  sqo::DSN dsn{.Host = "127.0.0.1", .Port = server.Port(), .User = "u", .Conn = sqo::ConnCtrl{.MaxOpen = 1}};
  dsn.Args["timeout"] = "60s";
  auto db = dsn.Connect();
  db->SetFailFast(1h);
  std::thread connecting([&] { codeOf(kStatements[0].second, *db); });
  ASSERT_TRUE(server.WaitAccepted(1));
  unsigned waiterCode = 0;
  std::thread waiting([&] { waiterCode = codeOf(kStatements[0].second, *db); });
  // Until the second caller waits for the one connection; the deadline only ends a failing run.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       db->GetStats().wait_count == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  ASSERT_EQ(db->GetStats().wait_count, 1);
  server.LetGo();  // the connect fails: the spell begins, and the waiter is refused rather than connecting
  connecting.join();
  waiting.join();
  EXPECT_NE(waiterCode, 0u);
  EXPECT_EQ(server.Accepted(), 1u);
  EXPECT_EQ(db->GetStats().fail_fast_refused, 1);
}

TEST(PoolFailFast, SwitchedOffEveryStatementTriesTheServer) {
  SilentServer server;
  auto db = dbAt(server.Port(), "1s");
  db->SetFailFast(0s);
  codeOf(kStatements[0].second, *db);
  codeOf(kStatements[0].second, *db);
  EXPECT_EQ(server.Accepted(), 2u);
  EXPECT_FALSE(db->KnownDown());
  EXPECT_EQ(db->GetStats().fail_fast_refused, 0);
}
