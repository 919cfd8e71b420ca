/*
 * Mounts the login endpoints and the role endpoints, which receive the UMS's token check.
 */
#include "usermgr/usermgr.h"

namespace usermgr {

void RegisterAPIs(zep::Mux& mux, const UMS& ums, std::shared_ptr<sqo::DB> menuDb) {
  ums.RegisterLoginAPIs(mux);
  RegisterRoleAPIs(mux, ums.ValidateToken(), std::move(menuDb));
}

}  // namespace usermgr
