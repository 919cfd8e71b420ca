#include "sqo/lease.h"

#include "act/act.h"
#include "base/process.h"
#include "sqo/sqo.h"

namespace sqo {

namespace {

bool lostToAnother(const DbError& e) {
  return e.Code() == kErrDeadlock || e.Code() == kErrDuplicateKey;
}

}  // namespace

Leases::Leases(DB& db, std::string table) : db_(db), table_(std::move(table)) {}

const std::string& Leases::Holder() {
  return base::ProcessTag();
}

void Leases::EnsureTable() {
  Exec(db_, "CREATE TABLE IF NOT EXISTS `" + table_ +
                "` (\n"
                "  `name` varchar(64) NOT NULL,\n"
                "  `holder` varchar(128) NOT NULL DEFAULT '',\n"
                "  `expires` datetime(3) NOT NULL,\n"
                "  PRIMARY KEY (`name`)\n"
                ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
}

bool Leases::Take(const std::string& name, std::chrono::seconds life) {
  act::Assert(!name.empty() && name.size() <= 64, "sqo: a lease name has 1 to 64 characters");
  const std::int64_t secs = life.count();
  try {
    // No row: nobody holds it. The insert ignores an existing row, which the update below then judges.
    if (RowsAffected(Exec(db_, "INSERT IGNORE INTO `" + table_ +
                                   "` (name,holder,expires) VALUES (?,?,NOW(3)+INTERVAL ? SECOND)",
                          name, Holder(), secs)) == 1) {
      return true;
    }
    // The expiry always moves forward by at least a millisecond, so a renewal in the same millisecond as the
    // take still counts as one changed row.
    const std::string update = "UPDATE `" + table_ +
                               "` SET holder=?,expires=GREATEST(NOW(3)+INTERVAL ? SECOND,"
                               "expires+INTERVAL 1000 MICROSECOND) WHERE name=? AND ";
    if (RowsAffected(Exec(db_, update + "(holder=? OR expires<NOW(3))", Holder(), secs, name, Holder())) == 1) {
      return true;
    }
    // A holder that ended on this host without giving the lease up (killed, say) need not be waited out.
    auto rows = FetchRows(Query(db_, "SELECT holder FROM `" + table_ + "` WHERE name=?", name));
    if (rows.empty() || !base::ProcessGone(rows[0].Str("holder"))) return false;
    return RowsAffected(Exec(db_, update + "holder=?", Holder(), secs, name, rows[0].Str("holder"))) == 1;
  } catch (const DbError& e) {
    if (lostToAnother(e)) return false;
    throw;
  }
}

void Leases::Release(const std::string& name) {
  RetryOnDeadlock([&] { Exec(db_, "DELETE FROM `" + table_ + "` WHERE name=? AND holder=?", name, Holder()); });
}

}  // namespace sqo
