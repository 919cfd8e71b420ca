// Starting the stand-ins binary from a test: it prints one line "NAME http://HOST:PORT" for each peer once all of
// them listen.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace devpeers::testing {

struct Launched {
  int pid = -1;                             // -1 when it could not be started
  std::map<std::string, std::string> urls;  // peer name -> base address, as many as reported before `peers`
};

// Runs `binary` with `args`, its standard error to errFile, and reads the lines of the first `peers` peers. It
// ends with the calling process.
inline Launched Launch(const std::string& binary, const std::vector<std::string>& args, const std::string& errFile,
                       std::size_t peers) {
  Launched l;
  int out[2];
  if (pipe(out) != 0) return l;
  l.pid = fork();
  if (l.pid < 0) {
    close(out[0]);
    close(out[1]);
    return l;
  }
  if (l.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // the stand-ins end with the test that started them, however it ends
    dup2(out[1], STDOUT_FILENO);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, STDERR_FILENO);
    close(out[0]);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[256] = {};
  while (l.urls.size() < peers && std::fgets(line, sizeof line, in) != nullptr) {
    std::string name, url;
    std::istringstream(line) >> name >> url;
    l.urls[name] = url;
  }
  std::fclose(in);
  return l;
}

// The port of a base address "http://HOST:PORT".
inline unsigned short PortOf(const std::string& url) {
  return static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Ends a launched binary and reaps it.
inline void Stop(int& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

}  // namespace devpeers::testing
