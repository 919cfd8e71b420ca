// A server-side time limit on one SELECT, in the form the connected server takes: MySQL reads an optimizer
// hint that MariaDB before 12 ignores, MariaDB reads a statement prefix that MySQL refuses. Either way an
// overrun ends only that statement, on the server, and the connection stays usable.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "sqo/sqo.h"

namespace sqo {

enum class Flavour { kMySQL, kMariaDB };

// Asks the server once (its version text names MariaDB); later calls on the same operator's server are the
// caller's to cache.
Flavour DetectFlavour(Operator& op);

// The SELECT `select` (starting with "SELECT ") limited to `limit` on a server of `flavour`.
std::string TimeLimited(Flavour flavour, std::string_view select, std::chrono::milliseconds limit);

// Whether err is the server ending a statement at its time limit.
bool IsTimeLimitError(const DbError& err);

}  // namespace sqo
