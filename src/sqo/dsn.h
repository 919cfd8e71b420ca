// The `dsn` section of the configuration: connection string building and opening the pool.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sqo {

class DB;

using Duration = std::chrono::nanoseconds;

// Duration texts with unit suffixes ("90s", "5m", "1h30m", "1.5h", "300ms"); a bare number other than "0"
// is refused. Raises act::Error on a malformed text.
Duration ParseDuration(std::string_view text);

// How long statements are refused at once after the server stopped answering, before one tries it again.
inline constexpr Duration kDefaultFailFast = std::chrono::seconds(3);

// Pool limits; zero or negative life_time and idle_time mean no limit, max_open no limit, max_idle no idle
// connection kept. FailFast: the spell of refusals after the server stopped answering; absent, the default;
// zero or negative, none.
struct ConnCtrl {
  Duration Lifetime{0};
  int MaxOpen = 0;
  int MaxIdel = 0;
  Duration IdleTime{0};
  std::optional<Duration> FailFast;
};

struct DSN {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Pass;
  std::string Name;
  std::map<std::string, std::string> Args;
  std::optional<ConnCtrl> Conn;

  // The connection string for driver "mysql" or "postgres"; raises act::Error("invalid DSN: ...").
  std::string String(std::string_view driver) const;
  // Opens the pool for driver "mysql" without contacting the server (the first statement does) and applies
  // Conn when present. Raises the errors of String, and on options the client cannot take.
  std::shared_ptr<DB> Connect(std::string_view driver = "mysql") const;
};

}  // namespace sqo
