// Failing fast on a database that stopped answering: after a connect or read time-out or a refused
// connection, statements are refused at once for a spell instead of each waiting out the limits again;
// once the spell is over, one caller at a time probes the server, and the others are refused until it
// answers.
#pragma once

#include <chrono>
#include <string>

#include "sqo/dsn.h"
#include "sqo/sqo.h"

namespace sqo::internal {

// Not locked: the pool calls it under its own lock.
class FailFast {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Admit { kGo, kProbe, kRefuse };

  explicit FailFast(Duration spell = kDefaultFailFast) : spell_(spell) {}

  // <= 0: never fail fast (a spell under way ends).
  void SetSpell(Duration d);
  Duration Spell() const { return spell_; }

  // Whether a new statement may go to the server: freely, as the one probe, or not at all.
  Admit Enter(Clock::time_point now);
  // A failure seen on a connection or while connecting; only the signs of a server that does not answer
  // (time-outs, refusals, lost connections) start or renew a spell. True when it did.
  bool Failed(const DbError& e, Clock::time_point now);
  // The server answered: the spell ends.
  void Worked();
  // The probe came back without a verdict; the next caller probes instead.
  void ProbeEnded() { probing_ = false; }

  // A spell is on, or over without the server having answered since.
  bool Down() const { return down_; }
  // What a refused caller gets: the failure that began the spell, as callers of a server that does not
  // answer get it.
  DbError Refusal() const;

  static bool SignalsDown(unsigned code);

 private:
  Duration spell_;
  bool down_ = false;
  bool probing_ = false;
  Clock::time_point until_{};
  unsigned code_ = 0;
  std::string sqlstate_;
  std::string text_;
};

}  // namespace sqo::internal
