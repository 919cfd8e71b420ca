// Naming this process to other processes, and telling from such a name whether its process has ended: for the
// holders of leases and markers that a process killed without a chance to tidy up leaves behind.
#pragma once

#include <string>
#include <string_view>

namespace base {

// This process as "host/pid namespace/pid/random part".
const std::string& ProcessTag();

// Whether the process a tag names is known to have ended: it ran on this host in this process namespace and its
// id is gone. False whenever that cannot be told (another host or namespace, an id reused, a malformed tag).
bool ProcessGone(std::string_view tag);

}  // namespace base
