// What the fault tests share: the database proxy of the stack (waiting for a service process to answer is the
// harness's WaitUntilAnswering).
#pragma once

#include "freezable_proxy.h"

namespace faults {

// The proxy the stack's service reaches the database through; null without a test database.
FreezableProxy* DbProxy();

}  // namespace faults
