#include "sqo/ddl.h"

namespace sqo {

namespace {
constexpr unsigned kDuplicateKeyName = 1061;  // ER_DUP_KEYNAME
}  // namespace

void EnsureIndex(Operator& op, const std::string& table, const std::string& name, const std::string& columns) {
  std::int64_t n = 0;
  Scan(op.Query("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE() AND "
                "TABLE_NAME=? AND INDEX_NAME=?",
                table, name),
       n);
  if (n > 0) return;
  try {
    op.Exec("ALTER TABLE `" + table + "` ADD INDEX `" + name + "` (" + columns + ")");
  } catch (const DbError& e) {
    if (e.Code() != kDuplicateKeyName) throw;
  }
}

}  // namespace sqo
