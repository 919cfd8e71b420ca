// The console's access-token parameter "t", declared alike by every endpoint that takes it; an endpoint whose
// chain needs the token adds IsRequired().
#pragma once

#include <string>

#include "zep/param.h"

namespace vela {

inline zep::TypedParam<std::string> TokenParam() {
  return zep::NewParam<std::string>("t").WithHelp("访问令牌");
}

}  // namespace vela
