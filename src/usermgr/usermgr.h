// Identity and access: the service's entry points to this module.
#pragma once

#include "usermgr/role.h"
#include "usermgr/umapi.h"

namespace usermgr {

// Registers the login proxy, "/api/ui/rights" and "/api/ui/menu" on the client of the UMS, the menu reading
// menuDb. The token check's pre-stage and its place in front of other modules' endpoints are the host's to
// install.
void RegisterAPIs(zep::Mux& mux, const UMS& ums, std::shared_ptr<sqo::DB> menuDb);

}  // namespace usermgr
