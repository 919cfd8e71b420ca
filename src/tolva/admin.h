// The console's endpoints for devices, mesh nodes and distributors: "/api/ui/device" (paged list, deletion),
// "/api/ui/nodes" (devices of a mesh network or one node), "/api/erp/clients" (the ERP's customers) and
// "/api/ui/distributor" (list, save with its app products, deletion). Every one checks the access token
// first.
#pragma once

namespace zep {
class Mux;
}

namespace tolva {

// Declares the endpoints (the default router when mux is null). Only records them; the handlers reach the
// database through DeviceStore (tolva/device.h).
void RegisterAdminAPIs(zep::Mux* mux = nullptr);

}  // namespace tolva
