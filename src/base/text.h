// Text helpers with Unicode white space and simple lower-case mapping (invalid UTF-8 becomes U+FFFD), for
// values people type: names, serials, lists in parameters.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
std::string ToLower(std::string_view s);
// Simple Unicode case folding: two texts are equal without regard to case when their folded forms are equal.
std::string FoldCase(std::string_view s);

}  // namespace base
