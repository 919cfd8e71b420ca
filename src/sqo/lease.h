// Named leases shared by every process on one database, a multi-primary cluster included: a lease is a row
// taken by an insert or a conditional update, which one writer wins on every node, and it lapses at its expiry
// when its holder dies (at once when it died on the taker's host). GET_LOCK would hold on one node only.
#pragma once

#include <chrono>
#include <string>

namespace sqo {

class DB;

class Leases {
 public:
  // table: a name from the configuration's constants, never from a request.
  Leases(DB& db, std::string table);

  // Creates the table when it is missing.
  void EnsureTable();

  // Takes the lease `name` for `life` when nobody holds it or its holder let it lapse, or renews it when this
  // process holds it already. False when another process holds it (a cluster that certified another node's
  // claim first refuses this one, which counts as held elsewhere). Raises for other database failures.
  bool Take(const std::string& name, std::chrono::seconds life);
  // Gives the lease up when this process still holds it; the row goes, so finished leases leave nothing behind.
  void Release(const std::string& name);

  // This process's name in the holder column (base::ProcessTag). A lease whose holder ended on this host is taken
  // over before its expiry.
  static const std::string& Holder();

 private:
  DB& db_;
  std::string table_;
};

}  // namespace sqo
