// The HTTP front: console files at "/", the version endpoint, the catalogue, CORS choice, reply fields, and
// the one listener that serves until the process ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vela/config.h"

namespace zep {
class Server;
struct Prestage;
struct Request;
}

namespace vela {

// Core version: SysVer(build, commit[, branch]) records "V<build>.<commit>[/<branch>]"; SysVer() returns it.
std::string SysVer();
std::string SysVer(const std::string& build, const std::string& commit, const std::string& branch = "");

// Text of the console's VERSION file: trimmed, "unknown" when missing, empty when the folder does not exist.
std::string GuiVersion(const std::string& guiPath);

// The work the listener does on its I/O threads before a request's handler, and the requests that may then
// run there (besides those that always do); set before PrepareHTTP, by the host at start-up.
void SetPrestage(const zep::Prestage& stage, std::function<bool(const zep::Request&)> inlineOnceReady);

// Registers the front's endpoints, publishes the identity and reply fields, and makes the listener (not yet
// serving). Raises when the listener cannot be set up.
std::unique_ptr<zep::Server> PrepareHTTP(Config& cfg);
// PrepareHTTP, the start line, then serving until StopHTTP.
void StartHTTP(Config& cfg);
// Stops the listener StartHTTP serves with: no new connections, the requests in flight finish for at most
// `grace`, then StartHTTP returns. Returns how many requests were left unfinished, or nothing when no
// listener was serving yet.
std::optional<int> StopHTTP(std::chrono::milliseconds grace);

}  // namespace vela
