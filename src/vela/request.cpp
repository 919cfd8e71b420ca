#include "vela/request.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/ascii.h"
#include "lum/lum.h"
#include "vela/config.h"
#include "vela/front.h"
#include "vela/internal/quick_get.h"
#include "zep/metrics.h"

namespace vela {
namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::shared_mutex gCaMu;
std::string gCaFile;

std::string peerCAFile() {
  std::shared_lock lock(gCaMu);
  return gCaFile;
}

// Read on every call: plain atomics rather than a lock.
std::atomic<long long> gGraceMs{PeerLimits{}.grace.count()};
std::atomic<long long> gSmallCallMs{PeerLimits{}.smallCall.count()};
std::atomic<std::size_t> gBodyCap{PeerLimits{}.body};
std::atomic<std::size_t> gErrorBodyCap{PeerLimits{}.errorBody};
std::atomic<std::size_t> gHeaderCap{PeerLimits{}.header};

size_t onHeader(char* data, size_t size, size_t n, void* ud);
size_t onBody(char* data, size_t size, size_t n, void* ud);

// The options every call sets the same way.
void setFixedOptions(CURL* h, const std::string& ca) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
}

CurlPtr newHandle(const std::string& ca) {
  CurlPtr h(curl_easy_init());
  act::Assert(h != nullptr, "curl_easy_init failed");
  setFixedOptions(h.get(), ca);
  return h;
}

// The transfer handle of the calling thread: it keeps its kept-alive connections and its fixed options across
// calls, so that a call sets only what differs. Resetting a shared handle and setting every option again cost
// about a tenth of a token check.
struct ThreadHandle {
  CurlPtr h;
  std::string ca;     // the trust anchors it was set up with
  bool busy = false;  // a call from inside a response handler gets a handle of its own
};

ThreadHandle& threadHandle() {
  thread_local ThreadHandle t;
  return t;
}

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void queryEscape(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// "GET" -> "Get", as transport errors name the method.
std::string titleMethod(std::string_view m) {
  std::string out = base::ToLowerASCII(m);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

struct UrlParts {
  std::string scheme;     // lower case
  std::string authority;  // as written, without user information
  std::string rest;       // from the first "/", "?" or "#" on
};

UrlParts splitUrl(std::string_view url) {
  UrlParts p;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return p;
  p.scheme = base::ToLowerASCII(url.substr(0, colon));
  std::string_view tail = url.substr(colon + 3);
  auto end = tail.find_first_of("/?#");
  std::string_view auth = tail.substr(0, end);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  p.authority = std::string(auth);
  if (end != std::string_view::npos) p.rest = std::string(tail.substr(end));
  return p;
}

// The host as written is an IP literal without a port: "10.0.0.5" or "[fd00::5]".
bool isBareIpLiteral(const std::string& host) {
  unsigned char buf[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
  }
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// The name part of a Host value ("name:port" -> "name").
std::string hostName(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  auto colon = host.find(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

struct Transfer {
  HttpResponse resp;
  std::string errbuf = std::string(CURL_ERROR_SIZE + 1, '\0');
  int status = 0;               // of the status line last seen
  std::size_t headerBytes = 0;  // of the response being received
  std::size_t overCap = 0;      // the cap the answer went past; 0: none
};

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) t->headerBytes = 0;
  t->headerBytes += line.size();
  if (const std::size_t cap = gHeaderCap.load(std::memory_order_relaxed); t->headerBytes > cap) {
    t->overCap = cap;
    return 0;  // ends the transfer
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim answer) replaces what came before.
    t->resp.header.clear();
    auto sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!status.empty() && status.back() == ' ') status.remove_suffix(1);
    t->resp.statusText = std::string(status);
    t->status = internal::StatusOf(status);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->resp.header.Add(line.substr(0, colon), value);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  // Read no further than the cap: a peer's answer is never held whole past it, whatever it claims.
  if (const std::size_t cap = BodyCap(t->status); t->resp.body.size() + size * n > cap) {
    t->overCap = cap;
    return 0;  // ends the transfer
  }
  t->resp.body.append(data, size * n);
  return size * n;
}

// Sends one request on the given handle; raises the transport failure.
void perform(CURL* h, const HttpRequest& req, Transfer& t) {
  std::string url = req.url;
  SlistPtr connectTo;
  UrlParts parts = splitUrl(req.url);
  bool override = parts.scheme == "https" && !req.host.empty() && isBareIpLiteral(parts.authority);
  if (override) {
    // Ask for the peer by its name (so the name goes into SNI and the certificate check) while connecting to
    // the address that was written.
    std::string name = hostName(req.host);
    url = "https://" + name + parts.rest;
    connectTo.reset(curl_slist_append(nullptr, (name + ":443:" + parts.authority + ":443").c_str()));
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
  }

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf.data());
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // A declared length over every cap ends the call before its body comes.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::max(BodyCap(200), BodyCap(500))));

  SlistPtr headers;
  auto add = [&headers](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    act::Assert(l != nullptr, "curl_slist_append failed");
    headers.release();
    headers.reset(l);
  };
  for (const auto& [name, value] : req.header.Fields()) add(value.empty() ? name + ";" : name + ": " + value);
  if (!req.host.empty()) add("Host: " + req.host);
  if (!req.header.Has("Accept")) add("Accept:");
  add("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // The handle may come from an earlier call: its body and method go back to a plain GET first.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  CURLcode rc = curl_easy_perform(h);
  // The options point into this frame; the handle outlives it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    if (t.overCap > 0) throw act::Error(internal::TooLarge(req, t.overCap));
    if (rc == CURLE_FILESIZE_EXCEEDED) throw act::Error(internal::TooLarge(req, BodyCap(200)));
    std::string detail = t.errbuf.c_str();
    if (detail.empty()) detail = curl_easy_strerror(rc);
    throw act::Error(titleMethod(req.method) + " \"" + MaskURL(req.url) + "\": " + detail);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
}

// The share of one peer: its calls in flight and those waiting for a place.
struct Share {
  std::mutex mu;
  std::condition_variable room;
  int limit = kDefaultWorkers / 4;
  int inFlight = 0;
  int waiting = 0;
  std::atomic<std::uint64_t> refused{0};
};

Share& shareOf(Peer p) {
  static Share shares[std::size(kPeers) + 1];
  return shares[static_cast<std::size_t>(p)];
}

void peerSamples(std::vector<zep::metrics::Sample>& out) {
  for (Peer p : kPeers) {
    Share& s = shareOf(p);
    int inFlight = 0, waiting = 0;
    {
      std::lock_guard lock(s.mu);
      inFlight = s.inFlight;
      waiting = s.waiting;
    }
    const std::string label = std::string("peer=\"") + PeerName(p) + "\"";
    out.push_back({"peer_calls_in_flight", "Calls to a peer service in flight.", "gauge",
                   static_cast<double>(inFlight), label});
    out.push_back({"peer_calls_waiting", "Calls waiting for a place in their peer's share.", "gauge",
                   static_cast<double>(waiting), label});
    out.push_back({"peer_calls_refused_total", "Calls to a peer service refused because its share was taken.",
                   "counter", static_cast<double>(s.refused.load(std::memory_order_relaxed)), label});
  }
}

[[maybe_unused]] const int gPeerCollector = zep::metrics::AddCollector(peerSamples);

}  // namespace

const char* PeerName(Peer p) {
  switch (p) {
    case Peer::UserMgr:
      return "ums";
    case Peer::Erp:
      return "erp";
    case Peer::FwRepo:
      return "fwrepo";
    case Peer::ApiLog:
      return "apilog";
    case Peer::None:
      break;
  }
  return "";
}

void SetPeerLimits(PeerLimits limits, int workers) {
  const int quarter = std::max(1, workers / 4);
  for (Peer p : kPeers) {
    auto it = limits.share.find(p);
    Share& s = shareOf(p);
    std::lock_guard lock(s.mu);
    s.limit = it != limits.share.end() && it->second > 0 ? it->second : quarter;
    s.room.notify_all();
  }
  const PeerLimits d;
  gGraceMs = limits.grace.count() >= 0 ? limits.grace.count() : d.grace.count();
  gSmallCallMs = limits.smallCall.count() > 0 ? limits.smallCall.count() : d.smallCall.count();
  gBodyCap = limits.body > 0 ? limits.body : d.body;
  gErrorBodyCap = limits.errorBody > 0 ? limits.errorBody : d.errorBody;
  gHeaderCap = limits.header > 0 ? limits.header : d.header;
}

PeerLimits CurrentPeerLimits() {
  PeerLimits l;
  for (Peer p : kPeers) {
    Share& s = shareOf(p);
    std::lock_guard lock(s.mu);
    l.share[p] = s.limit;
  }
  l.grace = std::chrono::milliseconds(gGraceMs.load(std::memory_order_relaxed));
  l.smallCall = std::chrono::milliseconds(gSmallCallMs.load(std::memory_order_relaxed));
  l.body = gBodyCap.load(std::memory_order_relaxed);
  l.errorBody = gErrorBodyCap.load(std::memory_order_relaxed);
  l.header = gHeaderCap.load(std::memory_order_relaxed);
  return l;
}

std::size_t HeaderCap() { return gHeaderCap.load(std::memory_order_relaxed); }

std::chrono::milliseconds SmallCallLimit() {
  return std::chrono::milliseconds(gSmallCallMs.load(std::memory_order_relaxed));
}

std::size_t BodyCap(int status) {
  return (status >= 200 && status < 300 ? gBodyCap : gErrorBodyCap).load(std::memory_order_relaxed);
}

PeerSlot::PeerSlot(Peer p) : peer_(Peer::None) {
  if (p == Peer::None) return;
  Share& s = shareOf(p);
  std::unique_lock lock(s.mu);
  if (s.inFlight >= s.limit) {
    const std::chrono::milliseconds grace(gGraceMs.load(std::memory_order_relaxed));
    bool placed = false;
    if (s.waiting < s.limit && grace.count() > 0) {
      ++s.waiting;
      placed = s.room.wait_for(lock, grace, [&s] { return s.inFlight < s.limit; });
      --s.waiting;
    }
    if (!placed) {
      s.refused.fetch_add(1, std::memory_order_relaxed);
      const int n = s.inFlight;
      lock.unlock();
      throw act::Error(std::string(PeerName(p)) + ": " + std::to_string(n) +
                       " calls in flight, no place for another");
    }
  }
  ++s.inFlight;
  peer_ = p;
}

PeerSlot::~PeerSlot() {
  if (peer_ == Peer::None) return;
  Share& s = shareOf(peer_);
  {
    std::lock_guard lock(s.mu);
    --s.inFlight;
  }
  s.room.notify_one();
}

std::string EncodeForm(const Params& params) {
  std::string out;
  for (const auto& [name, values] : params) {  // the map keeps names sorted
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      queryEscape(name, out);
      out += '=';
      queryEscape(v, out);
    }
  }
  return out;
}

HttpRequest MakeRequest(std::string_view method, std::string_view url, const Params& params) {
  globalInit();
  CurlUrlPtr u(curl_url());
  act::Assert(u != nullptr, "curl_url failed");
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    throw act::Error("parse \"" + MaskURL(url) + "\": " + curl_url_strerror(rc));
  }

  HttpRequest req;
  req.method = std::string(method);
  if (method == "GET" || method == "DELETE") {
    std::string query = EncodeForm(params);
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_QUERY, query.empty() ? nullptr : query.c_str(), 0);
    act::Assert(rc == CURLUE_OK, std::string("set query: ") + curl_url_strerror(rc));
  } else if (method == "POST") {
    req.body = EncodeForm(params);
  } else {
    throw act::Error("method '" + std::string(method) + "' not supported");
  }
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) {
    throw act::Error("parse \"" + MaskURL(url) + "\": " + curl_url_strerror(rc));
  }
  CurlText holder(out);
  req.url = out;
  req.header.Set("User-Agent", ProgramName() + " " + SysVer());
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  return req;
}

std::optional<act::Error> ExecHttpRequest(const HttpRequest& req, const ResponseHandler& handler) {
  return act::Catch([&] {
    globalInit();
    HttpRequest sent = req;
    if (sent.timeout <= std::chrono::milliseconds::zero()) sent.timeout = kDefaultRequestLimit;

    Transfer t;
    UrlParts parts = splitUrl(sent.url);
    auto started = std::chrono::steady_clock::now();
    ThreadHandle& mine = threadHandle();
    // An answer had before the call took no worker; every other way waits on the peer here.
    std::optional<PeerSlot> slot;
    if (!sent.received) slot.emplace(sent.peer);
    if (sent.received) {
      // answered before the call, on an I/O thread
      if (!sent.received->resp) throw act::Error(sent.received->failure);
      t.resp = *sent.received->resp;
    } else if (internal::QuickGet(sent, t.resp)) {
      // answered over the thread's kept-alive connection
    } else if ((parts.scheme == "https" && !sent.host.empty() && isBareIpLiteral(parts.authority)) ||
               mine.busy) {
      // A client of its own for this call: its connections carry the override and are not shared, or the
      // thread's handle is in the middle of a call.
      perform(newHandle(peerCAFile()).get(), sent, t);
    } else {
      std::string ca = peerCAFile();
      if (!mine.h || mine.ca != ca) {
        mine.h = newHandle(ca);
        mine.ca = std::move(ca);
      }
      mine.busy = true;
      struct Release {
        ThreadHandle& m;
        ~Release() { m.busy = false; }
      } release{mine};
      perform(mine.h.get(), sent, t);
    }
    slot.reset();
    // A status line without a reason phrase gets the standard one.
    if (t.resp.statusText.find(' ') == std::string::npos) {
      t.resp.statusText = std::to_string(t.resp.status) + " " + std::string(zep::StatusText(t.resp.status));
    }
    lum::Dbg("peer call", "method", sent.method, "url", MaskURL(sent.url), "status", t.resp.status, "elapsed",
             std::chrono::steady_clock::now() - started);
    if (handler) handler(sent, t.resp);
  });
}

std::optional<zep::Reply> ExecHapRequest(const HttpRequest& req, const DataDecoder& decode) {
  return ExecHapRequest(req, EnvelopeReader{}, decode);
}

std::optional<zep::Reply> ExecHapRequest(const HttpRequest& req, const EnvelopeReader& quick,
                                         const DataDecoder& decode) {
  std::optional<zep::Reply> refusal;
  auto err = ExecHttpRequest(req, [&](const HttpRequest&, const HttpResponse& resp) {
    act::Assert(resp.status == 200, resp.statusText);
    if (quick && quick(resp.body)) return;
    zep::Reply rep = zep::Reply::FromJSON(resp.body);
    if (rep.Code != 200) {
      refusal = std::move(rep);  // the peer's own answer, passed on as it came
      return;
    }
    if (decode && rep.Data() && !rep.Data()->is_null()) {
      try {
        decode(*rep.Data());
      } catch (const nlohmann::json::exception& e) {
        throw act::Error(e.what());
      }
    }
  });
  if (refusal) return refusal;
  if (!err) return std::nullopt;
  zep::Reply failed(500);
  failed.WithHelp(err->message());
  failed.WithDebugTrace();
  return failed;
}

void SetPeerCAFile(std::string path) {
  std::unique_lock lock(gCaMu);
  gCaFile = std::move(path);
}

namespace {
// name equals the lower-case word, ASCII letters compared without case; no copy, as the API log asks this
// for every key of every record.
bool foldedEquals(std::string_view name, std::string_view word) {
  if (name.size() != word.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (base::LowerASCII(name[i]) != word[i]) return false;
  }
  return true;
}

bool foldedContains(std::string_view name, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= name.size(); ++i) {
    if (foldedEquals(name.substr(i, word.size()), word)) return true;
  }
  return false;
}
}  // namespace

bool IsSecretName(std::string_view name) {
  static constexpr std::string_view kExact[] = {"t", "pass", "passwd", "pwd", "apikey", "api_key", "key"};
  for (auto e : kExact) {
    if (foldedEquals(name, e)) return true;
  }
  static constexpr std::string_view kParts[] = {"token", "secret", "password"};
  for (auto p : kParts) {
    if (foldedContains(name, p)) return true;
  }
  return false;
}

bool IsSecretName(std::string_view name, const std::vector<std::string>& declared) {
  if (IsSecretName(name)) return true;
  for (const auto& d : declared) {
    if (foldedEquals(name, d)) return true;
  }
  return false;
}

std::string MaskForm(std::string_view form) {
  std::string out;
  out.reserve(form.size());
  std::size_t pos = 0;
  while (pos <= form.size()) {
    auto amp = form.find('&', pos);
    std::string_view pair =
        form.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto eq = pair.find('=');
    std::string name;
    if (eq != std::string_view::npos && zep::QueryUnescape(pair.substr(0, eq), name) && IsSecretName(name)) {
      out.append(pair.substr(0, eq + 1)).append("***");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    pos = amp + 1;
  }
  return out;
}

std::string MaskURL(std::string_view url) {
  std::string out;
  // user information: "scheme://user:password@host"
  std::size_t start = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    std::size_t authStart = scheme + 3;
    std::size_t authEnd = url.find_first_of("/?#", authStart);
    std::string_view auth =
        url.substr(authStart, authEnd == std::string_view::npos ? url.npos : authEnd - authStart);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view user = auth.substr(0, at);
      if (auto colon = user.find(':'); colon != std::string_view::npos) user = user.substr(0, colon + 1);
      out.append(url.substr(0, authStart)).append(user);
      if (user.ends_with(':')) out.append("***");
      out.append(auth.substr(at));
      start = authStart + auth.size();
    }
  }
  std::string_view rest = url.substr(start);
  auto q = rest.find('?');
  if (q == std::string_view::npos) return out.append(rest);
  auto frag = rest.find('#', q);
  out.append(rest.substr(0, q + 1));
  out.append(MaskForm(rest.substr(q + 1, frag == std::string_view::npos ? rest.npos : frag - q - 1)));
  if (frag != std::string_view::npos) out.append(rest.substr(frag));
  return out;
}

}  // namespace vela
