// The settings every service of this family shares, and their loader: YAML in nested (`config:`) and
// top-level form, paths resolved against the file's folder, defaults, logging started, database opened.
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

namespace YAML {
class Node;
}

namespace sqo {
class DB;
}
namespace hoist {
class Handler;
}
namespace zep {
class Mux;
}

namespace vela {

// The `upload` section; the chunked-upload handler reads it.
struct UploadConfig {
  std::string Queue;  // path
  std::string Store;  // path
  std::int64_t Limit = 0;
  std::int64_t Chunk = 0;
  int Conns = 0;
  bool Cors = false;
  bool Isolated = false;
  bool Check = false;
  bool Verify = false;
  int QueueKeep = 0;  // hours; work folders untouched that long are removed (0: never)
  bool Listing = false;  // "/dl/" answers folder listings of the store (hidden names and MK_ folders never)
};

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
  std::int64_t IoThreads = 0;       // threads serving connections; 0: one per core the process may run on
  // Each of them with an I/O context of its own; unset: so when the process is held to fewer cores than the
  // machine has.
  std::optional<bool> ContextPerThread;
};

struct Config {
  std::optional<sqo::DSN> DSN;
  std::optional<lum::LogConfig> Logging;
  std::optional<UploadConfig> Upload;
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
  std::shared_ptr<sqo::DB> DB;
  std::shared_ptr<hoist::Handler> Uploader;  // made from `upload`
  std::string Source;  // absolute path of the configuration file
};

// Routes the end point to the upload handler (the default router when mux is null). Raises
// "uploader not initialized" without a handler and "end point must start with '/'".
void InstallUploader(Config& cfg, const std::string& endpoint, zep::Mux* mux = nullptr);

// Host-name suffixes allowed to call from browsers when `cors` is empty.
extern const std::vector<std::string> kDefaultCORS;

// Reads a Config from one YAML mapping (the nested section or the top level).
Config ParseConfig(const YAML::Node& node);

// A path of the file against the file's folder: empty and absolute paths stay, others are joined and cleaned.
std::string ResolvePath(const std::string& dir, const std::string& path);

// Hooks of a service that embeds Config: read its own keys from the top level; resolve its own paths.
struct Embedding {
  std::function<void(const YAML::Node& root)> parse;
  std::function<void(const std::string& dir)> resolve;
};

// Loads the file into cfg (and the embedding service's record through its hooks). Raises act::Error; a
// missing file raises FileNotFound.
void LoadConfig(const std::string& path, Config& cfg, const Embedding& own = {});

struct FileNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Base name of the running program's executable file.
std::string ProgramName();

}  // namespace vela
