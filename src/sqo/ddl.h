// Schema upkeep for tables a service creates itself: a table made by an older version gains the indexes a newer
// one reads by.
#pragma once

#include <string>

#include "sqo/sqo.h"

namespace sqo {

// Adds index `name` on `columns` (a column list as written in SQL) to `table` of the current database unless an
// index of that name exists. Another process adding it at the same moment is not an error. The server builds it
// online on both MySQL and MariaDB, so reads and writes of the table go on meanwhile. `table`, `name` and
// `columns` are identifiers from constants or checked configuration, never from a request.
void EnsureIndex(Operator& op, const std::string& table, const std::string& name, const std::string& columns);

}  // namespace sqo
