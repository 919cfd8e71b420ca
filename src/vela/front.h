// The HTTP front: console files at "/", the version endpoint, the catalogue, CORS choice, reply fields, and
// the one listener that serves until the process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vela/config.h"

#include "zep/server.h"

namespace vela {

// Core version: SysVer(build, commit[, branch]) records "V<build>.<commit>[/<branch>]"; SysVer() returns it.
std::string SysVer();
std::string SysVer(const std::string& build, const std::string& commit, const std::string& branch = "");

// Text of the console's VERSION file: trimmed, "unknown" when missing, empty when the folder does not exist.
std::string GuiVersion(const std::string& guiPath);

// What the host has the listener do on its I/O threads before a request's handler (none: nothing), and the
// requests that may then run there besides those that always do (none: no others).
struct FrontHooks {
  zep::Prestage prestage;
  std::function<bool(const zep::Request&)> inlineOnceReady;
};

// Registers the front's endpoints, publishes the identity and reply fields, and makes the listener (not yet
// serving). Raises when the listener cannot be set up.
std::unique_ptr<zep::Server> PrepareHTTP(Config& cfg, const FrontHooks& hooks = {});

// The process's listener, made before the stop signals are taken so that a stop during start-up finds it.
class Front {
 public:
  // PrepareHTTP, the start line, then serving until Stop.
  void Serve(Config& cfg, const FrontHooks& hooks);
  // Stops the listener Serve serves with: no new connections, the requests in flight finish for at most
  // `grace`, then Serve returns. Returns how many requests were left unfinished, or nothing when no listener
  // was serving yet.
  std::optional<int> Stop(std::chrono::milliseconds grace);

 private:
  std::mutex mu_;
  std::condition_variable stopped_;
  zep::Server* serving_ = nullptr;  // under mu_
  bool stop_ = false;               // under mu_
};

}  // namespace vela
