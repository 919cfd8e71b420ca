// The firmware module as the tests of this folder build it: a repository address where nothing listens, the
// synchroniser's passes an hour apart, and the checks recorded only when a test asks for it.
#pragma once

#include "fwmgr/fwmgr.h"

namespace persist {

inline fwmgr::Options ModuleOptions(bool record = false) {
  fwmgr::Options o;
  o.Record = record;
  o.Licmgr = "http://127.0.0.1:9";
  o.SyncEvery = 3600;
  return o;
}

}  // namespace persist
