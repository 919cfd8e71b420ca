/*
 * Registers the login and role endpoints, then hands vela the token check and its early start.
 */
#include "usermgr/usermgr.h"

#include "vela/front.h"
#include "vela/oplog.h"

namespace usermgr {

void RegisterAPIs(zep::Mux* mux) {
  RegisterLoginAPIs(mux);
  RegisterRoleAPIs(mux);
  vela::TokenCheck = ValidateToken;
  vela::SetPrestage({WantsTokenCheck, StartTokenCheck}, RunsInlineOnceChecked);
}

}  // namespace usermgr
