// What receiving, checking and merging yield: a protocol code and text, and a cause for the log only.
#pragma once

#include <string>

namespace hoist::internal {

struct Result {
  int code = 0;
  std::string text;
  std::string cause;  // for the log only: may name server paths
};

}  // namespace hoist::internal
