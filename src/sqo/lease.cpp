#include "sqo/lease.h"

#include <unistd.h>

#include <cstdio>
#include <random>

#include "act/act.h"
#include "sqo/sqo.h"

namespace sqo {

namespace {

bool lostToAnother(const DbError& e) {
  return e.Code() == kErrDeadlock || e.Code() == kErrDuplicateKey;
}

}  // namespace

Leases::Leases(DB& db, std::string table) : db_(db), table_(std::move(table)) {}

const std::string& Leases::Holder() {
  static const std::string id = [] {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // Tells apart two processes that reuse one id on one host, as in two containers.
    std::random_device rd;
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(rd()));
    return std::string(host).substr(0, 96) + "/" + std::to_string(::getpid()) + "/" + tag;
  }();
  return id;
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
    return RowsAffected(Exec(db_, "UPDATE `" + table_ +
                                      "` SET holder=?,expires=GREATEST(NOW(3)+INTERVAL ? SECOND,"
                                      "expires+INTERVAL 1000 MICROSECOND) WHERE name=? AND (holder=? OR expires<NOW(3))",
                             Holder(), secs, name, Holder())) == 1;
  } catch (const DbError& e) {
    if (lostToAnother(e)) return false;
    throw;
  }
}

void Leases::Release(const std::string& name) {
  RetryOnDeadlock([&] { Exec(db_, "DELETE FROM `" + table_ + "` WHERE name=? AND holder=?", name, Holder()); });
}

}  // namespace sqo
