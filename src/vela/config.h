// The settings every service of this family shares, and their loader: YAML in nested (`config:`) and
// top-level form, paths resolved against the file's folder, defaults. Loading only reads: the caller starts
// logging, opens the database and builds whatever the settings describe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lum/lum.h"
#include "sqo/dsn.h"
#include "vela/request.h"
#include "zep/context.h"

namespace sqo {
class DB;
}

namespace YAML {
class Node;
}

namespace vela {

struct ApiLogFilter {
  std::string Subj;
  std::string Expr;
  double Rate = 0;
  bool Fold = false;
};

struct ApiLogConfig {
  std::string Logger;
  std::vector<ApiLogFilter> Filter;
};

// `http`: what the server asks of its clients.
struct HttpConfig {
  std::int64_t MinRate = 1024;      // bytes a second a client must take of a response; 0: no minimum
  std::int64_t MinRateWindow = 60;  // seconds over which that rate is judged
  std::int64_t IoThreads = 0;       // threads serving connections; 0: one per allowed core (at most 8 sharing a context)
  // Each of them with an I/O context of its own; unset: so when the process is held to fewer cores than the
  // machine has.
  std::optional<bool> ContextPerThread;
  // A context and a listening socket per thread, the kernel spreading new connections over them.
  bool ReusePort = false;
};

struct Config {
  std::optional<sqo::DSN> DSN;
  std::optional<lum::LogConfig> Logging;
  std::optional<HttpConfig> Http;
  zep::ServiceInfo Service;
  std::string GUIPath;  // path
  std::string TLSCert;  // path
  std::string TLSPKey;  // path
  ApiLogConfig ApiLog;
  std::vector<std::string> CORS;
  int Port = 0;
  int HttpPort = 0;
  std::int64_t MaxBody = 10 << 20;  // bytes of an API request body; uploads have their own cap
  std::optional<bool> Metrics;      // requests counted per route for /metrics; unset: on
  PeerLimits Peers;                 // `peer_limits`: each peer's share of the workers, time limits, answer caps

  // Set by the loader, never read from the file.
  std::string Source;  // absolute path of the configuration file
};

// Host-name suffixes allowed to call from browsers when `cors` is empty.
extern const std::vector<std::string> kDefaultCORS;

// Reads a Config from one YAML mapping (the nested section or the top level).
Config ParseConfig(const YAML::Node& node);

// A path of the file against the file's folder: empty and absolute paths stay, others are joined and cleaned.
std::string ResolvePath(const std::string& dir, const std::string& path);

// What a service that embeds Config adds: its default port; hooks that read its own keys from the whole file
// and resolve its own paths against the file's folder.
struct Embedding {
  int port = 0;
  std::function<void(const YAML::Node& root)> parse;
  std::function<void(const std::string& dir)> resolve;
};

// Reads the file (and the embedding service's keys through its hooks) and returns the merged settings; starts
// nothing. Raises act::Error; a missing file raises FileNotFound.
Config LoadConfig(const std::string& path, const Embedding& own = {});

// Starts the log the settings describe; from here caught errors go to the log with their call trace.
void StartLogging(const Config& cfg);

// Opens the database pool of `dsn` with its share of the HTTP workers; null without a `dsn`.
std::shared_ptr<sqo::DB> OpenDatabase(const Config& cfg);

struct FileNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Base name of the running program's executable file.
std::string ProgramName();

}  // namespace vela
