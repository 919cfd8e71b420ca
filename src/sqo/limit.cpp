/*
 * Only builds and classifies: the caller gets the flavour from DetectFlavour, runs the text
 * TimeLimited returns, and passes a resulting DbError to IsTimeLimitError.
 */
#include "sqo/limit.h"

#include <algorithm>

#include "act/act.h"

namespace sqo {

namespace {
constexpr unsigned kMySQLTimeLimit = 3024;    // ER_QUERY_TIMEOUT
constexpr unsigned kMariaDBTimeLimit = 1969;  // ER_STATEMENT_TIMEOUT
}  // namespace

Flavour DetectFlavour(Operator& op) {
  std::string version;
  Scan(op.Query("SELECT VERSION()"), version);
  return version.find("MariaDB") != std::string::npos ? Flavour::kMariaDB : Flavour::kMySQL;
}

std::string TimeLimited(Flavour flavour, std::string_view select, std::chrono::milliseconds limit) {
  constexpr std::string_view kSelect = "SELECT ";
  // The match is exact, so lower case or leading space raises; the MySQL form below relies on it
  // when cutting the prefix off.
  act::Assert(select.substr(0, kSelect.size()) == kSelect, "sqo: a time limit applies to a SELECT only");
  // Zero or a negative limit becomes 1 ms, because both servers read 0 as no limit.
  const long long ms = std::max<long long>(1, limit.count());
  // The milliseconds are padded to three digits: 1005 gives 1.005, where unpadded it would read
  // 1.5.
  if (flavour == Flavour::kMariaDB) {
    // Seconds with a fraction; the server's own default stays for every other statement.
    const std::string seconds = std::to_string(ms / 1000) + "." +
                                std::string(3 - std::to_string(ms % 1000).size(), '0') +
                                std::to_string(ms % 1000);
    return "SET STATEMENT max_statement_time=" + seconds + " FOR " + std::string(select);
  }
  return "SELECT /*+ MAX_EXECUTION_TIME(" + std::to_string(ms) + ") */ " +
         std::string(select.substr(kSelect.size()));
}

// Needs no flavour, as either server's code counts.
bool IsTimeLimitError(const DbError& err) {
  return err.Code() == kMySQLTimeLimit || err.Code() == kMariaDBTimeLimit;
}

}  // namespace sqo
