// What the fault tests share: the database proxy of the stack, and waiting for a service process to answer.
#pragma once

#include <chrono>

#include "freezable_proxy.h"

namespace faults {

// The proxy the stack's service reaches the database through; null without a test database.
FreezableProxy* DbProxy();

// Polls /api/version on the port until it answers 200; false when the process pid ended or time ran out.
bool WaitUntilAnswering(unsigned short port, int pid, std::chrono::seconds within = std::chrono::seconds(60));

}  // namespace faults
