// Escaping for JSON text that may end up inside an HTML page or a script.
#pragma once

#include <string>

namespace base {

// raw (JSON text) with <, > and & written as \u003c, \u003e and \u0026 and, when lineSeparators, U+2028 and U+2029
// as \u2028 and \u2029 (JavaScript parsers break lines there). These only occur inside strings in JSON text, so
// escaping them everywhere is safe; text without any is returned as it is.
std::string EscapeForScript(std::string raw, bool lineSeparators = true);

}  // namespace base
