// The fault tests' stack: the service reaches the database through a proxy the tests can freeze or cut, with
// statement limits and a fail-fast spell short enough for a test to wait them out.
#include <memory>

#include "../e2e/harness.h"
#include "faults.h"
#include "sqo/testing/test_db.h"

namespace faults {

namespace {
FreezableProxy* gProxy = nullptr;
}

FreezableProxy* DbProxy() { return gProxy; }

}  // namespace faults

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto server = sqo::testing::ServerDsn();
  std::unique_ptr<faults::FreezableProxy> proxy;
  e2e::StackOptions options;
  options.peerLimits.clear();  // the shares under test are the service's own
  if (server) {
    proxy = std::make_unique<faults::FreezableProxy>(server->Host, server->Port);
    faults::gProxy = proxy.get();
    options.dbPort = proxy->Port();
    options.dsnArgs = "{timeout: 2s, readTimeout: 3s, writeTimeout: 3s}";
    // The pool's own idle default, and a spell of refusals short enough for recovery to be waited for.
    options.dsnConn = "{max_idle: 2, fail_fast: 1s}";
  }
  ::testing::AddGlobalTestEnvironment(new e2e::Stack(options));
  return RUN_ALL_TESTS();
}
