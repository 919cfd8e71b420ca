#include "usermgr/usermgr.h"

namespace usermgr {

void RegisterAPIs(zep::Mux& mux, const UMS& ums) {
  ums.RegisterLoginAPIs(mux);
  RegisterRoleAPIs(mux, ums.ValidateToken());
}

}  // namespace usermgr
