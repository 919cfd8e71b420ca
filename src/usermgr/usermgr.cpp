#include "usermgr/usermgr.h"

namespace usermgr {

void RegisterAPIs(zep::Mux* mux) {
  RegisterLoginAPIs(mux);
  RegisterRoleAPIs(mux);
}

}  // namespace usermgr
