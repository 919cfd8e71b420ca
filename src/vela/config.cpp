/*
 * Builds the service's settings from a YAML file and applies two of them, the logging and the
 * database connection. LoadConfig runs the same parser over the nested "config" section and over
 * the root, overlays the root's values on the nested ones, then fills defaults and makes paths
 * absolute. The parsers leave a field at its type's default when its key is absent or null, and
 * the overlay relies on this to tell which values were set. Malformed YAML and values out of range
 * stop loading with an exception, so StartLogging and OpenDatabase are meant for a Config that has
 * been through all of it.
 */
#include "vela/config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "act/act.h"
#include "sqo/sqo.h"
#include "vela/apilog.h"
#include "zep/server.h"

namespace vela {
namespace fs = std::filesystem;

const std::vector<std::string> kDefaultCORS = {"tolva.example.com", "console.example.com", "localhost"};

namespace {

template <typename T>
void read(const YAML::Node& n, const char* key, T& out) {
  // The node is tested before IsNull because yaml-cpp throws on a type query of a missing key's
  // node. A value of the wrong type throws from as<T>(), and LoadConfig turns that into
  // act::Error.
  if (auto v = n[key]; v && !v.IsNull()) out = v.as<T>();
}

// A port is 16 bits: a larger number would wrap to another port, so it stops start-up instead.
void readPort(const YAML::Node& n, const char* key, const char* name, int& out) {
  read(n, key, out);
  // For example, 70000 cut to 16 bits would be 4464. The message uses `name`, the dotted path,
  // since `key` alone would not tell dsn.port from the service's own port.
  if (out > 65535) {
    throw act::Error(std::string("config: '") + name + "' " + std::to_string(out) + " is out of range (0 to 65535)");
  }
}

lum::LogConfig parseLogging(const YAML::Node& n) {
  lum::LogConfig c;
  if (!n.IsMap()) return c;
  read(n, "path", c.Path);
  read(n, "split", c.Split);
  read(n, "keep", c.Keep);
  read(n, "debug", c.Debug);
  read(n, "trace", c.Trace);
  return c;
}

sqo::DSN parseDSN(const YAML::Node& n) {
  sqo::DSN d;
  if (!n.IsMap()) return d;
  read(n, "host", d.Host);
  readPort(n, "port", "dsn.port", d.Port);
  read(n, "user", d.User);
  read(n, "pass", d.Pass);
  read(n, "name", d.Name);
  if (auto args = n["args"]; args && args.IsMap()) {
    for (const auto& kv : args) d.Args[kv.first.as<std::string>()] = kv.second.as<std::string>();
  }
  // Conn is assigned only when the section is a map. The three durations are strings that go
  // through sqo::ParseDuration, while the two limits are plain numbers.
  if (auto conn = n["conn"]; conn && conn.IsMap()) {
    sqo::ConnCtrl c;
    if (auto v = conn["life_time"]; v && !v.IsNull()) c.Lifetime = sqo::ParseDuration(v.as<std::string>());
    if (auto v = conn["idle_time"]; v && !v.IsNull()) c.IdleTime = sqo::ParseDuration(v.as<std::string>());
    read(conn, "max_open", c.MaxOpen);
    read(conn, "max_idle", c.MaxIdel);
    if (auto v = conn["fail_fast"]; v && !v.IsNull()) c.FailFast = sqo::ParseDuration(v.as<std::string>());
    d.Conn = c;
  }
  return d;
}

// Counts and sizes must be positive; 0 or an absent key keeps the default.
template <typename T>
void readPositive(const YAML::Node& n, const char* key, T& out) {
  // Read as a signed wide number first, so a negative value is seen and refused even when T is
  // unsigned.
  long long v = 0;
  read(n, key, v);
  if (v < 0) throw act::Error(std::string("config: 'peer_limits.") + key + "' must not be negative");
  if (v > 0) out = static_cast<T>(v);
}

PeerLimits parsePeerLimits(const YAML::Node& n) {
  PeerLimits l;
  for (Peer p : kPeers) {
    int share = 0;
    readPositive(n, PeerName(p), share);
    if (share > 0) l.share[p] = share;
  }
  // Starts from the default grace so that an absent key keeps it. readPositive does not fit here
  // because it treats 0 as unset.
  long long ms = l.grace.count();
  if (auto v = n["grace"]; v && !v.IsNull()) {
    ms = v.as<long long>();  // 0: a call over its share is refused at once
    if (ms < 0) throw act::Error("config: 'peer_limits.grace' must not be negative");
  }
  l.grace = std::chrono::milliseconds(ms);
  // Cleared because readPositive leaves its target alone when the key is absent: a grace of 200
  // would otherwise also become the small-call time.
  ms = 0;
  readPositive(n, "small_call", ms);
  if (ms > 0) l.smallCall = std::chrono::milliseconds(ms);
  readPositive(n, "body", l.body);
  readPositive(n, "error_body", l.errorBody);
  readPositive(n, "header", l.header);
  return l;
}

}  // namespace

Config ParseConfig(const YAML::Node& n) {
  Config c;
  if (!n || !n.IsMap()) return c;
  if (auto v = n["dsn"]; v && v.IsMap()) c.DSN = parseDSN(v);
  if (auto v = n["logging"]; v && v.IsMap()) c.Logging = parseLogging(v);
  if (auto v = n["http"]; v && v.IsMap()) {
    // Filled and checked as a whole, then stored. A root-level http section therefore replaces the
    // nested one entirely, and keys it omits fall back to HttpConfig's defaults, not to the nested
    // values.
    HttpConfig h;
    read(v, "min_rate", h.MinRate);
    read(v, "min_rate_window", h.MinRateWindow);
    read(v, "io_threads", h.IoThreads);
    // An absent key leaves the field as HttpConfig sets it; a key present with a null value gives
    // false.
    if (v["context_per_thread"]) {
      bool perThread = false;
      read(v, "context_per_thread", perThread);
      h.ContextPerThread = perThread;
    }
    read(v, "reuse_port", h.ReusePort);
    act::Assert(h.MinRate >= 0, "config: http.min_rate must not be negative");
    act::Assert(h.MinRateWindow > 0 && h.MinRateWindow <= 86400,
                "config: http.min_rate_window must be 1 to 86400 seconds");
    act::Assert(h.IoThreads >= 0 && h.IoThreads <= 1024, "config: http.io_threads must be 0 to 1024");
    c.Http = h;
  }
  if (auto s = n["service"]; s && s.IsMap()) {
    read(s, "name", c.Service.Name);
    read(s, "address", c.Service.Address);
    read(s, "version", c.Service.Version);
    read(s, "environ", c.Service.Environ);
  }
  read(n, "gui_path", c.GUIPath);
  read(n, "tls_cert", c.TLSCert);
  read(n, "tls_pkey", c.TLSPKey);
  if (auto a = n["api_log"]; a && a.IsMap()) {
    read(a, "logger", c.ApiLog.Logger);
    if (auto f = a["filter"]; f && f.IsSequence()) {
      for (const auto& e : f) {
        ApiLogFilter x;
        read(e, "subj", x.Subj);
        read(e, "expr", x.Expr);
        read(e, "rate", x.Rate);
        read(e, "fold", x.Fold);
        c.ApiLog.Filter.push_back(std::move(x));
      }
    }
  }
  if (auto v = n["cors"]; v && v.IsSequence()) c.CORS = v.as<std::vector<std::string>>();
  readPort(n, "port", "port", c.Port);
  readPort(n, "http_port", "http_port", c.HttpPort);
  read(n, "max_body", c.MaxBody);
  if (auto v = n["metrics"]; v && !v.IsNull()) c.Metrics = v.as<bool>();
  if (auto p = n["peer_limits"]; p && p.IsMap()) c.Peers = parsePeerLimits(p);
  return c;
}

// Purely textual: with dir "/srv/app/etc", "../logs" becomes "/srv/app/logs", without following
// symbolic links. An empty path stays empty, so an unset certificate does not turn into the
// directory itself.
std::string ResolvePath(const std::string& dir, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return (fs::path(dir) / path).lexically_normal().string();
}

std::string ProgramName() {
  // Read once: every outbound request names the program in its User-Agent.
  static const std::string name = [] {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("tolva") : exe.filename().string();
  }();
  return name;
}

Config LoadConfig(const std::string& path, const Embedding& own) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, since building the message may change errno.
    int err = errno;
    std::string text = "open " + path + ": " + std::strerror(err);
    // A type of its own lets a caller tell a missing file from one that cannot be opened or
    // parsed.
    if (err == ENOENT) throw FileNotFound(text);
    throw act::Error(text);
  }
  std::stringstream buf;
  buf << in.rdbuf();
  YAML::Node root;
  try {
    root = YAML::Load(buf.str());
  } catch (const YAML::Exception& e) {
    throw act::Error(std::string("yaml: ") + e.what());
  }

  Config nested;
  Config top;
  try {
    nested = ParseConfig(root["config"]);
    top = ParseConfig(root);
    // Runs inside the try so that YAML errors from the embedding service's own keys are reported
    // like the others.
    if (own.parse) own.parse(root);
  } catch (const YAML::Exception& e) {
    throw act::Error(std::string("yaml: ") + e.what());
  }
  // Top-level values replace nested ones when they are set; service and cors only come from the nested
  // section.
  Config c = nested;
  if (top.Port > 0) c.Port = top.Port;
  if (top.HttpPort > 0) c.HttpPort = top.HttpPort;
  if (!top.GUIPath.empty()) c.GUIPath = top.GUIPath;
  if (!top.TLSCert.empty()) c.TLSCert = top.TLSCert;
  if (!top.TLSPKey.empty()) c.TLSPKey = top.TLSPKey;
  if (top.DSN) c.DSN = top.DSN;
  if (top.Logging) c.Logging = top.Logging;
  if (top.Http) c.Http = top.Http;
  // Replaced as a unit, and only when the root names a logger; root filters without one are not
  // used.
  if (!top.ApiLog.Logger.empty()) c.ApiLog = top.ApiLog;
  if (top.Metrics) c.Metrics = top.Metrics;
  // Limits and body size carry defaults, so the value cannot show whether the root set it; the
  // key's presence decides.
  if (root["peer_limits"]) c.Peers = top.Peers;
  if (root["max_body"]) c.MaxBody = top.MaxBody;
  act::Assert(c.MaxBody > 0, "config: max_body must be positive");
  // The service's default port holds unless the nested section names one (even 0) or the top level a positive
  // one.
  const YAML::Node& croot = root;
  bool nestedPort = croot["config"].IsMap() && croot["config"]["port"];
  // With own.port 8080: no port anywhere gives 8080, a nested 0 stays 0, and a root 9000 wins over
  // both.
  if (!nestedPort && top.Port <= 0) c.Port = own.port;

  ApiLog(c.ApiLog).Init();  // a bad filter stops loading here, before anything is started

  if (c.CORS.empty()) c.CORS = kDefaultCORS;

  // Relative paths count from the config file's directory, not from the working directory. The
  // defaults below must be set before ResolvePath runs, as they are relative too.
  std::string abs = fs::absolute(path).lexically_normal().string();
  std::string dir = fs::path(abs).parent_path().string();
  if (!c.Logging) c.Logging = lum::LogConfig{};
  if (c.Logging->Path.empty()) c.Logging->Path = "../logs";
  if (c.GUIPath.empty()) c.GUIPath = "../ui";
  c.Source = abs;
  c.GUIPath = ResolvePath(dir, c.GUIPath);
  c.TLSCert = ResolvePath(dir, c.TLSCert);
  c.TLSPKey = ResolvePath(dir, c.TLSPKey);
  c.Logging->Path = ResolvePath(dir, c.Logging->Path);
  if (own.resolve) own.resolve(dir);

  if (c.DSN) {
    if (c.DSN->Name.empty()) c.DSN->Name = ProgramName();
    if (c.DSN->User.empty()) c.DSN->User = ProgramName();
  }
  return c;
}

void StartLogging(const Config& cfg) {
  lum::InitLogging(cfg.Logging.value_or(lum::LogConfig{}));
  lum::InstallActChannel();
  act::SetVerbosity(2);
}

// Returns null when no dsn is configured, so callers must check. The busy limit comes from
// ServerOptions' default worker count, not from cfg; 16 workers would give 12.
std::shared_ptr<sqo::DB> OpenDatabase(const Config& cfg) {
  if (!cfg.DSN) return nullptr;
  auto db = cfg.DSN->Connect("mysql");
  // A stalled database may hold three quarters of the HTTP workers, never all: the rest keep serving
  // requests that do not need it.
  db->SetMaxBusy(zep::ServerOptions{}.workers * 3 / 4);
  return db;
}

}  // namespace vela
