// Schema upkeep for tables a service creates itself: a table made by an older version gains the indexes a
// newer one reads by.
#pragma once

#include <functional>
#include <string>

#include "sqo/sqo.h"

namespace sqo {

// Adds index `name` on `columns` (a column list as written in SQL) to `table` of the current database unless
// an index of that name exists. Another process adding it at the same moment is not an error. The server
// builds it online on both MySQL and MariaDB, so reads and writes of the table go on meanwhile. `table`,
// `name` and `columns` are identifiers from constants or checked configuration, never from a request.
void EnsureIndex(Operator& op, const std::string& table, const std::string& name, const std::string& columns);

// Adds column `name` of `definition` (SQL, e.g. "varchar(64) NULL") to `table` of the current database unless
// it has a column of that name. Another process adding it at the same moment is not an error. Identifiers and
// the definition come from constants, never from a request.
void EnsureColumn(Operator& op, const std::string& table, const std::string& name, const std::string& definition);

// A count of the rows of `table` (which has an integer `id`) kept in `table`_tally by triggers, in the
// transaction of every insert, update and delete whoever makes it: per value of column `key` (of SQL type
// `keyType`, the counted column's own, collation included, so that a value matches the same rows in both), or
// one total when `key` is empty. Rows are spread over eight slots by id so that concurrent writers rarely
// meet on one row, and deletes count in eight slots of their own, so that a long delete never holds up an
// insert on them; a count is the SUM of n over the slots (and the key values asked for). Makes what is
// missing; until a recount has run with all three triggers in place (a trigger had to be made, or an earlier
// recount did not finish), the tally is brought to the rows present, exactly also while other processes write
// the table. False when the tally cannot be kept (the account may not make triggers, a name is too long):
// count instead. `beforeRecount`, when given, runs between the triggers and the recount (for tests).
bool EnsureTally(DB& db, const std::string& table, const std::string& key = "", const std::string& keyType = "",
                 const std::function<void()>& beforeRecount = {});

// Drops index `name` of `table` of the current database when it has one (an index a newer version no longer
// reads by, which every write would keep up). Another process dropping it at the same moment is not an error.
// Identifiers come from constants or checked configuration, never from a request.
void DropIndexIfPresent(Operator& op, const std::string& table, const std::string& name);

}  // namespace sqo
