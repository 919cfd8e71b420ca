// The main of a test binary whose stack's service reaches the database through a proxy the tests can freeze or
// cut.
#pragma once

#include <memory>

#include "../e2e/harness.h"
#include "freezable_proxy.h"
#include "sqo/testing/test_db.h"

namespace faults {

// Runs the binary's tests on the stack with the proxy in `proxy` while they run (null without a test database)
// and connect and read limits short enough for a test to wait them out; `options` holds the binary's further
// changes to the stack.
inline int RunBehindProxy(int argc, char** argv, FreezableProxy*& proxy, e2e::StackOptions options = {}) {
  ::testing::InitGoogleTest(&argc, argv);
  auto server = sqo::testing::ServerDsn();
  std::unique_ptr<FreezableProxy> held;
  if (server) {
    held = std::make_unique<FreezableProxy>(server->Host, server->Port);
    proxy = held.get();
    options.dbPort = held->Port();
    options.dsnArgs = "{timeout: 2s, readTimeout: 3s, writeTimeout: 3s}";
  }
  ::testing::AddGlobalTestEnvironment(new e2e::Stack(options));
  return RUN_ALL_TESTS();
}

}  // namespace faults
