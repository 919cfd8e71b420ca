// Standard-error output and error texts shared by the handlers and start-up.
#pragma once

#include <string>
#include <string_view>

namespace lum::internal {

// Writes text to standard error in one piece with respect to other writers of this module.
void writeStderr(std::string_view text);
// "op path: system error text".
std::string errorText(std::string_view op, std::string_view path, int err);
bool permissionError(int err);

}  // namespace lum::internal
