// Tags of other processes on this host, for tests of what a process that ended leaves behind (a lease, a marker).
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/process.h"

namespace base::testing {

// This process's tag (base::ProcessTag) with pid in place of its own process id.
inline std::string TagWithPid(const std::string& pid) {
  const std::string& me = base::ProcessTag();
  const auto last = me.rfind('/'), before = me.rfind('/', last - 1);
  return me.substr(0, before + 1) + pid + me.substr(last);
}

// The id of a child that has ended and been reaped, a process known to be gone; -1 when none could be had.
inline pid_t EndedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid < 0 || ::waitpid(pid, nullptr, 0) != pid) return -1;
  return pid;
}

}  // namespace base::testing
