// Record-making steps shared by the logging calls and the handlers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lum/lum.h"

namespace lum::internal {

// Replaces {{name}} in the message with the attribute's text (lines joined with LF, bytes as hexadecimal)
// and removes every attribute a placeholder names.
void applyPlaceholders(LogItem& item);
// The call stack outside the logger and the run time: the nearest frame (level 1) or all (level 2).
std::vector<std::string> callStack(int level);
// Whether a frame "(file:line) function" belongs to the logger or the language run time.
bool hiddenFrame(std::string_view frame);
// Appends the record's block, leaving out the attribute named skip (when not empty). The caller holds the
// record's lock.
void formatBlock(const LogItem& item, std::string& out, std::string_view skip);
// The record's base name ("log" when missing or blank), with blanks around it trimmed.
std::string baseNameOf(const LogItem& item);

}  // namespace lum::internal
