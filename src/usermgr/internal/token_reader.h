// The token check's fast reading of the UMS's answer: the envelope is read straight into a Token, without a
// JSON tree in between. It reads the plain success only; for anything else (a refusal, a malformed body, a
// value of the wrong type) it declines, and the caller reads the body the general way, which decides and
// reports.
#pragma once

#include <string_view>

#include "usermgr/umapi.h"

namespace usermgr {

// True when the body is a well-formed envelope with code 200 whose data (an object, null or absent) the
// general decoding would accept; out is then what that decoding gives. False leaves out as it was.
bool ReadVerifiedToken(std::string_view body, Token& out);

}  // namespace usermgr
