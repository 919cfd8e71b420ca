// The console's endpoints for devices, mesh nodes and distributors: "/api/ui/device" (paged list, deletion),
// "/api/ui/nodes" (devices of a mesh network or one node), "/api/erp/clients" (the ERP's customers) and
// "/api/ui/distributor" (list, save with its app products, deletion). Every one checks the access token
// first.
#pragma once

#include <memory>

#include "zep/api.h"

namespace sqo {
class DB;
}

namespace tolva {

// The endpoints on the database of devices and distributors.
class Admin {
 public:
  explicit Admin(std::shared_ptr<sqo::DB> db);
  // Each endpoint behind the console's token check.
  void RegisterAPIs(zep::Mux& mux, const zep::Action& checkToken) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolva
