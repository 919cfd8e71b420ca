#include "sqo/internal/fail_fast.h"

#include <errmsg.h>

namespace sqo::internal {

bool FailFast::SignalsDown(unsigned code) {
  switch (code) {
    case CR_CONNECTION_ERROR:  // no socket connection
    case CR_CONN_HOST_ERROR:   // refused or timed out while connecting
    case CR_SERVER_LOST:       // no answer within the read or write limit, or cut
    case CR_SERVER_LOST_EXTENDED:
      return true;
    default:
      // A connection found dead (CR_SERVER_GONE_ERROR) is what a server restart leaves behind in the idle
      // list; the pool replaces it at once, so it says nothing about the server now.
      return false;
  }
}

void FailFast::SetSpell(Duration d) {
  spell_ = d;
  if (spell_ <= Duration::zero()) Worked();
}

FailFast::Admit FailFast::Enter(Clock::time_point now) {
  if (!down_) return Admit::kGo;
  if (probing_ || now < until_) return Admit::kRefuse;
  probing_ = true;
  return Admit::kProbe;
}

bool FailFast::Failed(const DbError& e, Clock::time_point now) {
  if (spell_ <= Duration::zero() || !SignalsDown(e.Code())) return false;
  down_ = true;
  until_ = now + spell_;
  code_ = e.Code();
  sqlstate_ = e.SqlState();
  // The server's text without the "Error N (S): " head that DbError adds again.
  std::string what = e.what();
  auto head = what.find("): ");
  text_ = head == std::string::npos ? what : what.substr(head + 3);
  return true;
}

void FailFast::Worked() {
  down_ = false;
  probing_ = false;
}

DbError FailFast::Refusal() const {
  return DbError(code_, sqlstate_, text_ + " (not tried again yet: the database stopped answering)");
}

}  // namespace sqo::internal
