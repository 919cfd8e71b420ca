// Identity and access: the service's entry points to this module.
#pragma once

#include "usermgr/role.h"
#include "usermgr/umapi.h"

namespace usermgr {

// Registers the login proxy, "/api/ui/rights" and "/api/ui/menu" (the default router when mux is null) and
// puts the token check in front of the operation-log endpoints. Only records them: it runs before the
// configuration is loaded.
void RegisterAPIs(zep::Mux* mux = nullptr);

}  // namespace usermgr
