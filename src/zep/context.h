// Per-request services around the action chain: trace context, trusted networks, CORS, reply language.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zep/http.h"
#include "zep/reply.h"

namespace zep {

class Args;

// Name, address, version and deployment of the running service.
struct ServiceInfo {
  std::string Name;
  std::string Address;
  std::string Version;
  std::string Environ;
};

struct TraceContext {
  std::string TraceId;       // 32 lower-case hex digits
  std::string SpanId;        // 16 lower-case hex digits, this request's span
  std::string ParentSpanId;  // the caller's span, empty when the trace starts here
  std::uint8_t Flags = 0;    // not zero: sampled
  std::string SpanName;      // "GET /api/version"
  std::string Route;         // the serving API's endpoint pattern
  std::int64_t StartTime = 0;  // Unix nanoseconds
  std::int64_t EndTime = 0;
  ServiceInfo Service;
  std::map<std::string, std::string> Attrs;
  const Request* Req = nullptr;
  const zep::Args* Arguments = nullptr;
  std::vector<std::string> SecretArgs;  // names of the handler's parameters declared secret
  std::optional<zep::Reply> Result;

  // The trace parent to send to peers: "00-<trace>-<span>-<flags>".
  std::string TraceParent() const;
};

using Sampler = std::function<int(const Request&)>;
// The context ends when the hook returns: it may take what it keeps (the reply) out of it.
using TraceEndHook = std::function<void(TraceContext&)>;

// Installed once at start-up by the API log when a collector is configured.
void SetTraceSettings(Sampler sampler, ServiceInfo service, TraceEndHook hook);

// Opens the request's trace (nullptr when the sampler says neither 0 nor 1).
TraceContext* ApiOnEnter(Request& r, const std::string& route);
TraceContext* GetTraceContext(const Request& r);
// The trace parent to hand to peers for this request ("" when the request is not traced).
std::string TraceParentOf(const Request& r);
// Closes the request's trace with its recorded reply and hands it to the trace-end hook.
void ApiOnExit(Request& r, Reply&& reply);

// Random bytes as lower-case hexadecimal for trace and span ids: unique, not secret (never use it for keys or
// tokens); raises when the generator cannot be seeded.
std::string RandomHex(std::size_t bytes);

// Trusted networks: loopback always, plus the listed networks (or those a provider gives on first use).
class NetRange {
 public:
  NetRange() = default;
  explicit NetRange(std::vector<std::string> cidrs);
  explicit NetRange(std::function<std::vector<std::string>()> provider);
  ~NetRange();
  bool Contains(std::string_view address) const;

 private:
  struct Nets;
  void load() const;
  mutable std::once_flag once_;
  std::function<std::vector<std::string>()> provider_;
  mutable std::shared_ptr<Nets> nets_;
};

// Parses "a.b.c.d/n" or "x::/n"; raises act::Error with the parser's message on a bad entry.
void CheckCIDR(std::string_view cidr);

bool IsTrustedRequest(const NetRange* range, const Request& r, bool honourXFF);
// For pages that must not leak outward behind proxies which append to X-Forwarded-For: the client is the
// right-most address of the chain (the connection's, then the header's entries from the right) that the range
// does not cover, and the request is trusted only when there is none. Only trusted proxies' entries are read,
// since anyone may put any address at the left; an entry that is no address counts as an untrusted client.
bool IsTrustedClientChain(const NetRange* range, const Request& r);

using CorsProcessor = std::function<void(ResponseWriter&, const Request&)>;
CorsProcessor SameOrigin(std::vector<std::string> suffixes);
CorsProcessor AllowAll();
// The process-wide CORS behaviour every API uses (none until set).
void SetCors(CorsProcessor cors);
const CorsProcessor& Cors();

// "zh-Hans" when the Accept-Language header matches Simplified Chinese, otherwise "en".
std::string MatchPreferredLanguage(const Request& r);

}  // namespace zep
