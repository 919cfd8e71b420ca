// Flooding failures: one line per kind and window with a count, and which failures count as flooding.
#include "vela/internal/flood_log.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "sqo/sqo.h"
#include "zep/api.h"
#include "zep/http.h"
#include "zep/mux.h"

namespace {

using vela::internal::FloodLog;
using namespace std::chrono_literals;

TEST(FloodLog, OneLinePerKindAndWindowCarryingTheCountHeldBack) {
  std::vector<std::string> lines;
  // The log reads this variable through the clock passed in, so the test moves time by changing
  // it, without sleeping.
  FloodLog::Clock::time_point now{};
  FloodLog log([&](const std::string& l) { lines.push_back(l); }, 1s, [&] { return now; });

  log.Note("db:1040", "busy 1");
  // These 500 are held back, and so is the one at 999 ms, which makes the 501 reported below.
  for (int i = 0; i < 500; ++i) log.Note("db:1040", "busy more");
  log.Note("db:2013", "lost");  // another kind has its own window
  now += 999ms;
  log.Note("db:1040", "still inside the window");
  EXPECT_EQ(lines, (std::vector<std::string>{"busy 1", "lost"}));

  // Exactly 1 s after the first line the window has ended, so the next note is written with the
  // count and opens a new window. The end of a window writes nothing by itself: the count waits
  // for the next note of its kind.
  now += 1ms;
  log.Note("db:1040", "busy 2");
  log.Note("db:1040", "held");
  now += 5s;
  log.Note("db:1040", "busy 3");
  // Nothing of this kind was held back since its last line, so no count is added.
  log.Note("db:2013", "lost again");
  EXPECT_EQ(lines,
            (std::vector<std::string>{"busy 1", "lost", "busy 2 (501 more like it since the last line)",
                                      "busy 3 (1 more like it since the last line)", "lost again"}));
}

TEST(FloodKind, OnlyAnOverloadedOrUnreachableDatabaseFloods) {
  struct Case {
    std::exception_ptr ep;
    std::optional<std::string> want;
  };
  // The expected kind carries the error number, not the state: 2013 and 1205 share HY000 and still
  // get separate kinds. The empty exception pointer must give no kind; rethrowing it would be
  // undefined behaviour.
  const Case cases[] = {
      {std::make_exception_ptr(sqo::DbError(1040, "08004", "sqo: database busy")), "db:1040"},
      {std::make_exception_ptr(sqo::DbError(2013, "HY000", "Lost connection")), "db:2013"},
      {std::make_exception_ptr(sqo::DbError(1969, "70100", "max_statement_time exceeded")), "db:1969"},
      {std::make_exception_ptr(sqo::DbError(1205, "HY000", "Lock wait timeout")), "db:1205"},
      {std::make_exception_ptr(sqo::DbError(1064, "42000", "syntax")), std::nullopt},  // a fault: full report
      {std::make_exception_ptr(sqo::DbError(1062, "23000", "Duplicate entry")), std::nullopt},
      {std::make_exception_ptr(std::runtime_error("other")), std::nullopt},
      {std::exception_ptr(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.value_or("none"));
    EXPECT_EQ(vela::internal::FloodKind(c.ep), c.want);
  }
}

// Drops the body and keeps the first status set; a write before any status counts as 200.
class Sink : public zep::ResponseWriter {
 public:
  zep::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
  }
  void Write(std::string_view) override {
    if (!status_) status_ = 200;
  }
  int Status() const override { return status_; }

 private:
  zep::Headers headers_;
  int status_ = 0;
};

// The failure hook runs inside the dispatcher's catch: the exception it reports on is still the one handled.
TEST(FloodKind, TheFailureHookSeesTheFailingException) {
  std::vector<std::optional<std::string>> kinds;
  // The hook is process-wide and refers to the local `kinds`, so it is removed below before that
  // vector goes away.
  zep::SetFailureReportHook([&](const std::string&, const std::vector<std::string>&) {
    kinds.push_back(vela::internal::FloodKind(std::current_exception()));
  });
  zep::Mux mux;
  auto api = zep::API::New("/flood");
  api->Handle(
      zep::Handler("GET").WithActions({[](zep::Args&, zep::ResponseWriter&, zep::Request&) -> zep::Result {
        throw sqo::DbError(1040, "08004", "sqo: database busy");
      }}));
  zep::Register(api, &mux);
  zep::Request r;
  r.method = "GET";
  r.target = r.path = r.rawPath = "/flood";
  r.remoteAddr = "127.0.0.1:5000";
  Sink w;
  // Nothing waits after this call, so the check below relies on the hook having run by the time
  // ServeHTTP returns.
  mux.ServeHTTP(w, r);
  zep::SetFailureReportHook(nullptr);
  EXPECT_EQ(kinds, (std::vector<std::optional<std::string>>{"db:1040"}));
}

}  // namespace
