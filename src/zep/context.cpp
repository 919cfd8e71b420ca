/*
 * Supplies what a request needs around its handler: a trace context, a decision whether the client
 * is trusted, CORS headers and a language. ApiOnEnter attaches a heap-allocated TraceContext to
 * the request, and ApiOnExit finishes it, shows it to the hook and frees it. The trust checks take
 * the peer address, and X-Forwarded-For where asked, and test them against a NetRange that is
 * loaded once. Trace settings and the CORS processor are globals without a lock, so they must be
 * set before requests run in parallel.
 */
#include "zep/context.h"

#include <chrono>
#include <mutex>
#include <random>

#include <openssl/rand.h>
#include <unicode/uloc.h>

#include "act/act.h"
#include "base/ascii.h"
#include "base/hex.h"
#include "zep/asio.h"

namespace zep {
namespace {

namespace net = boost::asio;

struct TraceSettings {
  Sampler sampler;
  ServiceInfo service;
  TraceEndHook hook;
};
TraceSettings gTrace;
CorsProcessor gCors;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Flags about one request in a hundred. It returns 0 or 1 and nothing else, so with this sampler
// ApiOnEnter gives each request a context. The generator is per thread and needs no lock.
int defaultSampler(const Request&) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(rng) < 0.01 ? 1 : 0;
}

std::string trim(std::string_view s) {
  return std::string(base::TrimASCII(s, base::kLineSpace));
}

// Parses a traceparent of version 00; false when it does not have the exact shape.
bool parseTraceParent(std::string_view tp, TraceContext& tc) {
  // The shape is version, trace id, span id and flags joined by dashes: 2+1+32+1+16+1+2 = 55
  // characters, with dashes at 2, 35 and 52.
  if (tp.size() != 55 || tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return false;
  if (tp.substr(0, 2) != "00") return false;
  auto trace = tp.substr(3, 32), span = tp.substr(36, 16), flags = tp.substr(53, 2);
  if (!base::IsHex(trace) || !base::IsHex(span) || !base::IsHex(flags)) return false;
  // tc is written after all checks have passed, so a refused header leaves it untouched. The hex
  // check also means that stoi below has digits to read.
  tc.TraceId = base::ToLowerASCII(trace);
  tc.ParentSpanId = base::ToLowerASCII(span);
  tc.Flags = static_cast<std::uint8_t>(std::stoi(std::string(flags), nullptr, 16));
  return true;
}

// Host part of "host:port" / "[v6]:port".
std::optional<net::ip::address> hostOf(std::string_view hostport) {
  std::string host;
  if (!hostport.empty() && hostport[0] == '[') {
    auto e = hostport.find(']');
    if (e == std::string_view::npos || e + 1 >= hostport.size() || hostport[e + 1] != ':') return std::nullopt;
    host = std::string(hostport.substr(1, e - 1));
  } else {
    auto c = hostport.rfind(':');
    if (c == std::string_view::npos) return std::nullopt;
    host = std::string(hostport.substr(0, c));
    // An IPv6 address without brackets cannot be told apart from its port, so it is refused.
    if (host.find(':') != std::string::npos) return std::nullopt;
  }
  boost::system::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return addr;
}

bool isLoopback(const net::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return (net::ip::make_address_v4(net::ip::v4_mapped, v6).to_uint() >> 24) == 127;
  return v6.is_loopback();
}

// The origin is echoed because browsers refuse "*" together with credentials. Since the reply then
// depends on the request, Vary tells caches to keep one copy per origin.
void setCorsHeaders(ResponseWriter& w, const std::string& origin, const char* allowHeaders) {
  auto& h = w.Header();
  h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");
  h.Set("Access-Control-Allow-Headers", allowHeaders);
  h.Set("Vary", "Origin");
}

// Host of an Origin URL, lower case, without port; nullopt when it does not parse.
std::optional<std::string> originHost(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) {
    // An empty Origin gives an empty host, while a text without "://", such as "null", gives
    // nullopt. SameOrigin ignores the request in both cases.
    if (origin.empty()) return std::string();
    return std::nullopt;
  }
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    auto e = rest.find(']');
    if (e == std::string_view::npos) return std::nullopt;
    return base::ToLowerASCII(rest.substr(1, e - 1));
  }
  return base::ToLowerASCII(rest.substr(0, rest.find(':')));
}

}  // namespace

// Sends this request's own SpanId, not ParentSpanId, so that the receiver records this span as its
// parent.
std::string TraceContext::TraceParent() const {
  std::string out;
  out.reserve(6 + TraceId.size() + SpanId.size());
  out += "00-";
  out += TraceId;
  out += '-';
  out += SpanId;
  out += '-';
  base::AppendHexLower(out, Flags, 2);
  return out;
}

// Replaces all three settings together. An empty sampler brings back defaultSampler, and an empty
// hook means that finished traces are simply freed.
void SetTraceSettings(Sampler sampler, ServiceInfo service, TraceEndHook hook) {
  gTrace.sampler = std::move(sampler);
  gTrace.service = std::move(service);
  gTrace.hook = std::move(hook);
}

std::string RandomHex(std::size_t bytes) {
  // Trace and span ids must be unique, not secret: a per-thread generator seeded once from the system's
  // randomness spares a trip through the crypto library on every request.
  thread_local std::mt19937_64 gen = [] {
    std::uint64_t seed[4];
    act::Assert(RAND_bytes(reinterpret_cast<unsigned char*>(seed), sizeof seed) == 1, "crypto/rand: read failed");
    std::seed_seq seq{seed[0], seed[1], seed[2], seed[3]};
    return std::mt19937_64(seq);
  }();
  // The result has two characters per byte, so RandomHex(16) gives the 32 characters of a trace
  // id.
  std::string raw(bytes, '\0');
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    // One draw yields eight bytes, taken from the lowest upwards; 16 bytes use two draws.
    if (i % 8 == 0) word = gen();
    raw[i] = static_cast<char>(word >> (8 * (i % 8)));
  }
  return base::HexLower(raw);
}

TraceContext* ApiOnEnter(Request& r, const std::string& route) {
  int decision = gTrace.sampler ? gTrace.sampler(r) : defaultSampler(r);
  // 0 and 1 both create a context and differ in the flags alone. With any other value the request
  // goes untraced.
  if (decision != 0 && decision != 1) return nullptr;
  auto* tc = new TraceContext();
  // A valid header continues the caller's trace and keeps its flags, whatever the sampler decided.
  // Otherwise a new trace starts, with no parent and the decision as its flags.
  if (!parseTraceParent(trim(r.headers.Get("Traceparent")), *tc)) {
    tc->TraceId = RandomHex(16);
    tc->ParentSpanId.clear();
    tc->Flags = static_cast<std::uint8_t>(decision);
  }
  tc->SpanId = RandomHex(8);
  tc->SpanName = r.method + " " + r.path;
  tc->StartTime = nowNanos();
  // A plain pointer: the request must outlive the context, which ApiOnExit deletes.
  tc->Req = &r;
  if (gTrace.hook) tc->Service = gTrace.service;  // only the trace-end hook reads it
  tc->Route = route;
  // Frees the context of an earlier entry for the same request. Pointers obtained from
  // GetTraceContext before this are then dangling.
  delete r.trace;
  r.trace = tc;
  return tc;
}

TraceContext* GetTraceContext(const Request& r) { return r.trace; }

std::string TraceParentOf(const Request& r) {
  return r.trace ? r.trace->TraceParent() : std::string();
}

void ApiOnExit(Request& r, Reply&& reply) {
  TraceContext* tc = r.trace;
  if (!tc) return;
  tc->EndTime = nowNanos();
  if (gTrace.hook) {
    tc->Result = std::move(reply);  // only for the hook
    // The hook gets a reference to a context that is deleted a few lines below, so it must copy
    // whatever it wants to keep.
    gTrace.hook(*tc);
  }
  // With the pointer cleared, a second call for the same request returns at the null check.
  r.trace = nullptr;
  delete tc;
}

// Networks are kept by family, because Contains compares an address with those of its own family.
struct NetRange::Nets {
  std::vector<net::ip::network_v4> v4;
  std::vector<net::ip::network_v6> v6;
};

namespace {
void addNet(std::string_view cidr, std::vector<net::ip::network_v4>& v4, std::vector<net::ip::network_v6>& v6) {
  boost::system::error_code ec;
  std::string s = trim(cidr);
  if (s.find(':') == std::string::npos) {
    auto n = net::ip::make_network_v4(s, ec);
    act::Assert(!ec, "invalid CIDR address: " + s);
    v4.push_back(n.canonical());
  } else {
    auto n = net::ip::make_network_v6(s, ec);
    act::Assert(!ec, "invalid CIDR address: " + s);
    v6.push_back(n.canonical());
  }
}
}  // namespace

// The parsed network is thrown away; the call serves for the failure addNet raises on a malformed
// text.
void CheckCIDR(std::string_view cidr) {
  std::vector<net::ip::network_v4> v4;
  std::vector<net::ip::network_v6> v6;
  addNet(cidr, v4, v6);
}

NetRange::NetRange(std::vector<std::string> cidrs) {
  auto nets = std::make_shared<Nets>();
  for (const auto& c : cidrs) addNet(c, nets->v4, nets->v6);
  nets_ = nets;
  // Uses up the once flag. Otherwise the first load() would find no provider and replace the
  // parsed networks with an empty set.
  std::call_once(once_, [] {});
}

// The provider is not called here but by load(), at the first Contains.
NetRange::NetRange(std::function<std::vector<std::string>()> provider) : provider_(std::move(provider)) {}
NetRange::~NetRange() = default;

void NetRange::load() const {
  // Concurrent first callers wait until one has finished. If the provider or addNet throws, the
  // flag stays unset and the next call tries again; after a success the provider is not asked
  // again.
  std::call_once(once_, [this] {
    auto nets = std::make_shared<Nets>();
    if (provider_) {
      for (const auto& c : provider_()) addNet(c, nets->v4, nets->v6);
    }
    nets_ = nets;
  });
}

bool NetRange::Contains(std::string_view address) const {
  load();
  boost::system::error_code ec;
  auto a = net::ip::make_address(trim(address), ec);
  if (ec) return false;
  // Loopback is accepted whatever the range holds, even when it is empty.
  if (isLoopback(a)) return true;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto v = a.to_v4().to_uint();
    for (const auto& n : nets_->v4) {
      // Shifting 32 bits by 32 is undefined, so prefix 0 gets the mask 0, which matches every
      // address. Prefix 24 gives 0xffffff00.
      auto mask = n.prefix_length() == 0 ? 0u : (0xffffffffu << (32 - n.prefix_length()));
      if ((v & mask) == (n.network().to_uint() & mask)) return true;
    }
    return false;
  }
  auto bytes = a.to_v6().to_bytes();
  for (const auto& n : nets_->v6) {
    auto nb = n.network().to_bytes();
    int bits = n.prefix_length();
    bool match = true;
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      // With prefix 20 the first two bytes are compared whole and the third with 0xff << 4, cut to
      // 0xf0. With prefix 0 the loop does not run and match stays true.
      unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
      if ((bytes[i] & mask) != (nb[i] & mask)) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

namespace {
// A null range is allowed and leaves loopback as the one trusted source.
bool trustedAddress(const NetRange* range, const net::ip::address& a) {
  if (isLoopback(a)) return true;
  return range && range->Contains(a.to_string());
}
}  // namespace

bool IsTrustedRequest(const NetRange* range, const Request& r, bool honourXFF) {
  auto client = hostOf(r.remoteAddr);
  if (!client) return false;
  auto trusted = [range](const net::ip::address& a) { return trustedAddress(range, a); };
  net::ip::address addr = *client;
  // The header is read when the peer itself is trusted. Its first entry then replaces the peer
  // address and must pass the same test; an entry that does not parse leaves the peer address in
  // place.
  if (honourXFF && trusted(addr)) {
    std::string xff = r.headers.Get("X-Forwarded-For");
    std::string first = trim(std::string_view(xff).substr(0, xff.find(',')));
    boost::system::error_code ec;
    auto fwd = net::ip::make_address(first, ec);
    if (!ec) addr = fwd;
  }
  return trusted(addr);
}

// The peer and each non-empty X-Forwarded-For entry must be trusted. Without the header the peer
// alone decides.
bool IsTrustedClientChain(const NetRange* range, const Request& r) {
  auto client = hostOf(r.remoteAddr);
  auto trusted = [range](const net::ip::address& a) { return trustedAddress(range, a); };
  if (!client || !trusted(*client)) return false;
  // Repeated headers are one list in the order they came.
  std::vector<std::string_view> hops;
  // hops holds views into these strings, so values must stay alive and unchanged until the last
  // loop is done.
  const std::vector<std::string> values = r.headers.Values("X-Forwarded-For");
  for (const std::string& v : values) {
    for (std::size_t at = 0;;) {
      const std::size_t comma = v.find(',', at);
      hops.push_back(
          std::string_view(v).substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    const std::string hop = trim(*it);
    if (hop.empty()) continue;  // an empty entry names nobody
    boost::system::error_code ec;
    auto a = net::ip::make_address(hop, ec);
    // An entry that is not an IP address, such as a host name or "unknown", fails the whole chain.
    if (ec || !trusted(a)) return false;
  }
  return true;
}

CorsProcessor SameOrigin(std::vector<std::string> suffixes) {
  std::vector<std::string> list;
  for (const auto& s : suffixes) {
    std::string t = base::ToLowerASCII(trim(s));
    if (!t.empty()) list.push_back(t);
  }
  // The processor owns its list, so it can be stored and called long after SameOrigin has
  // returned.
  return [list = std::move(list)](ResponseWriter& w, const Request& r) {
    std::string origin = r.headers.Get("Origin");
    auto host = originHost(origin);
    if (!host || host->empty()) return;
    std::string_view h = *host;
    bool allowed = false;
    for (;;) {
      // Tries the host and then what remains after each dot: "a.example.com", "example.com",
      // "com". Comparing whole labels keeps "badexample.com" from matching "example.com".
      if (std::find(list.begin(), list.end(), h) != list.end()) {
        allowed = true;
        break;
      }
      auto dot = h.find('.');
      if (dot == std::string_view::npos) break;
      h = h.substr(dot + 1);
    }
    // An origin that is not allowed gets no headers; the request is not refused here.
    if (!allowed) return;
    setCorsHeaders(w, origin, "Content-Type, Authorization");
    if (r.method == "OPTIONS") w.WriteHeader(204);
  };
}

// Takes any non-empty Origin without parsing it, so "null" is accepted here though SameOrigin
// skips it.
CorsProcessor AllowAll() {
  return [](ResponseWriter& w, const Request& r) {
    std::string origin = r.headers.Get("Origin");
    if (origin.empty()) return;
    setCorsHeaders(w, origin, "Content-Type, Authorization, X-CSRF-Token");
    if (r.method == "OPTIONS") w.WriteHeader(204);
  };
}

void SetCors(CorsProcessor cors) { gCors = std::move(cors); }
// The processor is empty until SetCors is called, and calling an empty std::function throws, so
// test it first.
const CorsProcessor& Cors() { return gCors; }

std::string MatchPreferredLanguage(const Request& r) {
  std::string header = r.headers.Get("Accept-Language");
  if (header.empty()) return "en";
  // Entries with their quality; the best entry that is Simplified Chinese wins, anything else means English.
  struct Entry {
    std::string tag;
    double q;
    std::size_t pos;
  };
  std::vector<Entry> entries;
  std::size_t start = 0, pos = 0;
  while (start <= header.size()) {
    auto end = header.find(',', start);
    std::string item = trim(std::string_view(header).substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? header.size() + 1 : end + 1;
    if (item.empty()) continue;
    double q = 1;
    if (auto semi = item.find(';'); semi != std::string::npos) {
      std::string param = trim(std::string_view(item).substr(semi + 1));
      item = trim(std::string_view(item).substr(0, semi));
      // Without a parameter that starts with "q=" the quality stays 1. A number that stod cannot
      // read makes the whole header count as English.
      if (param.rfind("q=", 0) == 0) {
        try {
          q = std::stod(param.substr(2));
        } catch (...) {
          return "en";
        }
      }
    }
    // A quality of 0 means "not acceptable", so the entry is dropped.
    if (q > 0) entries.push_back({item, q, pos++});
  }
  // The stable sort keeps entries of equal quality in header order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.q > b.q; });
  for (const auto& e : entries) {
    if (e.tag == "*") continue;
    char locale[ULOC_FULLNAME_CAPACITY];
    char maximal[ULOC_FULLNAME_CAPACITY];
    UErrorCode st = U_ZERO_ERROR;
    int32_t parsed = 0;
    uloc_forLanguageTag(e.tag.c_str(), locale, sizeof locale, &parsed, &st);
    // parsed is the length ICU understood; a tag that is well formed only at its start is skipped.
    if (U_FAILURE(st) || parsed != static_cast<int32_t>(e.tag.size())) continue;
    // Fills in the script the tag leaves out: "zh" becomes zh_Hans_CN and "zh-TW" becomes
    // zh_Hant_TW. Entries in other languages do not stop the search, so "en, zh-CN;q=0.1" still
    // gives "zh-Hans".
    uloc_addLikelySubtags(locale, maximal, sizeof maximal, &st);
    if (U_FAILURE(st)) continue;
    char lang[16], script[16];
    uloc_getLanguage(maximal, lang, sizeof lang, &st);
    uloc_getScript(maximal, script, sizeof script, &st);
    if (U_FAILURE(st)) continue;
    if (std::string_view(lang) == "zh" && std::string_view(script) == "Hans") return "zh-Hans";
  }
  return "en";
}

}  // namespace zep
