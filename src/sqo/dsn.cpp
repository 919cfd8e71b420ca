/*
 * Turns data source settings into a driver connection string or a pooled MySQL handle, and parses
 * duration texts. Connect first runs String for its checks, then has MakeOptions translate the
 * fields and Args into client options, builds a pool on them and applies the pool limits from
 * Conn. String and MakeOptions fill in the same MySQL defaults through withDefaults, so the two
 * must be changed together. Timeouts among the Args go through ParseDuration and are rounded to
 * whole seconds. Bad input is reported by throwing act::Error.
 */
#include "sqo/dsn.h"

#include <cstdint>
#include <limits>

#include "act/act.h"
#include "base/hex.h"
#include "base/ident.h"
#include "sqo/internal/conn.h"
#include "sqo/internal/pool.h"
#include "sqo/sqo.h"

namespace sqo {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Zero means an unknown unit, which cannot clash with a real one since the smallest is 1.
std::int64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // also micro sign and Greek mu
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60LL * 1000000000;
  if (u == "h") return 3600LL * 1000000000;
  return 0;
}

// Escaping for one URL path segment: unreserved characters and $&+:=@ stay, everything else is %XX.
std::string escapeSegment(std::string_view s) {
  return base::PercentEncoded(s, "-_.~$&+:=@");
}

// Compares literal spellings without resolving anything, so another name for this machine counts
// as remote and then needs a user.
bool localHost(std::string_view h) {
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

// Accepts just these spellings, case included: "yes" or "tRUE" throws rather than counting as
// false.
bool parseBool(std::string_view key, std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  throw act::Error("invalid DSN: '" + std::string(key) + "' is not a boolean: '" + std::string(v) + "'");
}

// Zero and negative durations both give 0, which stands for no limit. "1ms" gives 1 and "1500ms"
// gives 2.
unsigned timeoutSeconds(std::string_view key, const std::string& v) {
  Duration d = ParseDuration(v);
  if (d <= Duration::zero()) return 0;
  // The client counts whole seconds; round up so that a short limit does not become "no limit".
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  // A Duration can hold more seconds than an int, so the range is checked before the cast.
  if (s > std::numeric_limits<int>::max())
    throw act::Error("invalid DSN: '" + std::string(key) + "' too long");
  return static_cast<unsigned>(s);
}

// Names that end up in SET statements must be plain identifiers.
void checkName(std::string_view key, std::string_view name) {
  // The size_t maximum switches off the length limit; only the form of the name is checked.
  const bool ok = base::IsIdentifier(name, std::numeric_limits<std::size_t>::max());
  if (!ok) throw act::Error("invalid DSN: bad " + std::string(key) + " '" + std::string(name) + "'");
}

std::map<std::string, std::string> withDefaults(
    const std::map<std::string, std::string>& args,
    std::initializer_list<std::pair<const char*, const char*>> defs) {
  std::map<std::string, std::string> out = args;
  // emplace leaves an existing key alone. The map also keeps the options sorted by key, so equal
  // settings yield the same string.
  for (const auto& [k, v] : defs) out.emplace(k, v);  // given values win
  return out;
}

}  // namespace

// Reads an optional sign, then number and unit pairs until the text is used up, adding them as
// unsigned nanoseconds. "1h30m" adds 3600 s and 1800 s. The sign covers the whole text and is
// applied at the end.
Duration ParseDuration(std::string_view text) {
  auto invalid = [&] { return act::Error("invalid duration \"" + std::string(text) + "\""); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number allowed without a unit; as the sign is already gone, "-0" and "+0" pass too.
  if (s == "0") return Duration::zero();
  if (s.empty()) throw invalid();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!isDigit(s[0]) && s[0] != '.') throw invalid();
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Keeps whole * 10 + 9 within 64 bits, so the next step cannot wrap.
      if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) throw invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    bool anyDigits = i > 0;
    std::uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t start = i;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        // At most 18 digits are kept, so frac and scale fit in 64 bits; the loop still steps over
        // the rest to reach the unit.
        if (scale < 1000000000000000000ULL) {  // further digits cannot change the result
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
      anyDigits = anyDigits || i > start;
    }
    // Either side of the point may be empty, as in ".5s" or "5.s", but not both.
    if (!anyDigits) throw invalid();
    // The unit runs to the next digit or point, so a sign inside the text, as in "1h-30m", becomes
    // part of an unknown unit "h-".
    std::size_t u = i;
    while (u < s.size() && !isDigit(s[u]) && s[u] != '.') ++u;
    if (u == i) throw act::Error("missing unit in duration \"" + std::string(text) + "\"");
    std::int64_t unit = unitNanos(s.substr(i, u - i));
    if (unit == 0) {
      throw act::Error("unknown unit \"" + std::string(s.substr(i, u - i)) + "\" in duration \"" +
                       std::string(text) + "\"");
    }
    auto u64 = static_cast<std::uint64_t>(unit);
    // Dividing first avoids a wrapped product. For "1.5h", whole gives 3600 s, then 5 * (3600 s /
    // 10) adds 1800 s.
    if (whole > kMax / u64) throw invalid();
    std::uint64_t part = whole * u64;
    // The fraction in floating point, as precise as a duration text needs.
    part += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                       (static_cast<double>(unit) / static_cast<double>(scale)));
    // The first test must come first: it keeps the subtraction in the second from wrapping below
    // zero.
    if (part > kMax + 1 || total > kMax + 1 - part) throw invalid();
    total += part;
    // A negative result may reach 2^63, one more than a positive one, as int64 does.
    if (total > kMax + (negative ? 1 : 0)) throw invalid();
    s.remove_prefix(u);
  }
  if (!negative) return Duration(static_cast<std::int64_t>(total));
  // 2^63 has no positive int64 to negate, so the minimum is returned directly.
  return Duration(total > kMax ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(total));
}

std::string DSN::String(std::string_view driver) const {
  std::string host = Host.empty() ? "127.0.0.1" : Host;
  // Only a local host may go without a user; the branches below then put in "root" or "postgres".
  if (User.empty() && !localHost(host)) throw act::Error("invalid DSN: missing 'user'");
  if (driver == "mysql") {
    auto opts = withDefaults(Args, {{"loc", "Local"}, {"parseTime", "true"}});
    std::string out = User.empty() ? "root" : User;
    if (!Pass.empty()) out += ":" + Pass;
    std::string port = std::to_string(Port > 0 ? Port : 3306);
    // A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the
    // port: "::1" becomes "[::1]:3306".
    out += host.find(':') != std::string::npos ? "@tcp([" + host + "]:" + port + ")/"
                                               : "@tcp(" + host + ":" + port + ")/";
    out += Name;
    char sep = '?';
    for (const auto& [k, v] : opts) {
      out += sep;
      out += k + "=" + escapeSegment(v);
      sep = '&';
    }
    return out;
  }
  if (driver == "postgres") {
    auto opts = withDefaults(Args, {{"sslmode", "disable"}});
    std::string out = "host=" + host + " port=" + std::to_string(Port > 0 ? Port : 5432) +
                      " user=" + (User.empty() ? std::string("postgres") : User);
    if (!Pass.empty()) out += " password=" + Pass;
    out += " dbname=" + Name;
    for (const auto& [k, v] : opts) out += " " + k + "=" + v;
    return out;
  }
  throw act::Error("invalid DSN: unknown driver '" + std::string(driver) + "'");
}

std::shared_ptr<DB> DSN::Connect(std::string_view driver) const {
  String(driver);  // the same checks as the connection string
  // String also accepts "postgres", so that driver gets a connection string but is refused here.
  if (driver != "mysql") throw act::Error("sqo: no client for driver '" + std::string(driver) + "'");
  auto pool = std::make_shared<internal::Pool>(internal::MakeOptions(*this));
  std::shared_ptr<DB> db(new DB(std::move(pool)));
  // Without Conn the pool keeps its own settings; FailFast is passed on only when it is set.
  if (Conn) {
    db->SetConnMaxLifetime(Conn->Lifetime);
    db->SetMaxOpenConns(Conn->MaxOpen);
    db->SetMaxIdleConns(Conn->MaxIdel);
    db->SetConnMaxIdleTime(Conn->IdleTime);
    if (Conn->FailFast) db->SetFailFast(*Conn->FailFast);
  }
  return db;
}

namespace internal {

// Empty or unset host, port and user leave the defaults of ConnOptions in place. The check for a
// missing user is not repeated here; Connect makes it through String beforehand.
ConnOptions MakeOptions(const DSN& dsn) {
  ConnOptions o;
  if (!dsn.Host.empty()) o.host = dsn.Host;
  if (dsn.Port > 0) o.port = static_cast<unsigned>(dsn.Port);
  if (!dsn.User.empty()) o.user = dsn.User;
  o.pass = dsn.Pass;
  o.db = dsn.Name;
  for (const auto& [k, v] : withDefaults(dsn.Args, {{"loc", "Local"}, {"parseTime", "true"}})) {
    if (k == "loc") {
      if (v == "Local") {
        o.utc = false;
      } else if (v == "UTC") {
        o.utc = true;
      } else {
        throw act::Error("invalid DSN: unsupported loc '" + v + "' (Local or UTC)");
      }
    } else if (k == "parseTime") {
      o.parse_time = parseBool(k, v);
    } else if (k == "timeout") {
      o.connect_timeout = timeoutSeconds(k, v);
    } else if (k == "readTimeout") {
      o.read_timeout = timeoutSeconds(k, v);
    } else if (k == "writeTimeout") {
      o.write_timeout = timeoutSeconds(k, v);
    } else if (k == "charset") {
      // "utf8mb4,utf8" gives "utf8mb4"; without a comma, find returns npos and the whole value is
      // taken.
      o.charset = v.substr(0, v.find(','));  // the first of a list is the one asked for
      checkName(k, o.charset);
    } else if (k == "collation") {
      checkName(k, v);
      o.collation = v;
    } else if (k == "clientFoundRows") {
      o.found_rows = parseBool(k, v);
    } else if (k == "tls") {
      if (v == "true") {
        o.tls = ConnOptions::Tls::kVerify;
      } else if (v == "skip-verify") {
        // "false" passes the next test without an assignment, leaving tls at its default.
        o.tls = ConnOptions::Tls::kSkipVerify;
      } else if (v != "false") {
        throw act::Error("invalid DSN: unsupported tls '" + v + "' (true, skip-verify or false)");
      }
    } else {
      // Anything else is a session variable, set on every new connection; the value is SQL as written.
      checkName("option", k);
      // Since the value is kept as SQL, a string value must bring its own quotes. A misspelled
      // option name also lands here instead of being rejected, as long as it is an identifier.
      o.session_vars.emplace_back(k, v);
    }
  }
  return o;
}

}  // namespace internal
}  // namespace sqo
