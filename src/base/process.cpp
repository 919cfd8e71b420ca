/*
 * Builds a tag of four parts joined by '/' that names this process, and checks such tags against
 * the running system. ProcessGone compares host and namespace with its own before it looks at the
 * process id, because an id means nothing elsewhere.
 */
#include "base/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <random>
#include <vector>

namespace base {

namespace {

std::string hostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string h(host);
  for (char& c : h) {
    // A '/' in the host name would give the tag a fifth part, and ProcessGone would then reject
    // it.
    if (c == '/') c = '_';
  }
  return h.substr(0, 64);
}

// The process namespace's inode number; empty where /proc does not tell.
std::string pidNamespace() {
  char link[64] = {};
  const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  std::string ns;
  // A failed readlink returns -1, so the loop is skipped and the result is empty.
  for (ssize_t i = 0; i < n; ++i) {
    if (link[i] >= '0' && link[i] <= '9') ns += link[i];
  }
  return ns;
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find('/');
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

const std::string& ProcessTag() {
  static const std::string tag = [] {
    std::random_device rd;
    char rnd[16];
    std::snprintf(rnd, sizeof rnd, "%08x", static_cast<unsigned>(rd()));
    return hostName() + "/" + pidNamespace() + "/" + std::to_string(::getpid()) + "/" + rnd;
  }();
  return tag;
}

bool ProcessGone(std::string_view tag) {
  static const std::string host = hostName(), ns = pidNamespace();
  const auto parts = split(tag);
  if (parts.size() != 4 || ns.empty() || parts[0] != host || parts[1] != ns) return false;
  long pid = 0;
  const auto [end, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), pid);
  // The whole part must be a number, so "12x" is refused. Ids below 1 would make kill address
  // process groups.
  if (ec != std::errc() || end != parts[2].data() + parts[2].size() || pid <= 1) return false;
  if (pid == ::getpid()) return false;
  // Signal 0 delivers nothing and only checks the target. EPERM means the process exists, so only
  // ESRCH counts as gone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace base
