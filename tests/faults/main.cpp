// The fault tests' stack: the service reaches the database through a proxy the tests can freeze or cut, with
// statement limits and a fail-fast spell short enough for a test to wait them out.
#include "faults.h"
#include "proxied_stack.h"

namespace faults {

namespace {
FreezableProxy* gProxy = nullptr;
}

FreezableProxy* DbProxy() { return gProxy; }

}  // namespace faults

int main(int argc, char** argv) {
  e2e::StackOptions options;
  options.peerLimits.clear();  // the shares under test are the service's own
  // The pool's own idle default, and a spell of refusals short enough for recovery to be waited for.
  options.dsnConn = "{max_idle: 2, fail_fast: 1s}";
  return faults::RunBehindProxy(argc, argv, faults::gProxy, options);
}
