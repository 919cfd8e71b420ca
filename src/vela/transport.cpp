#include "vela/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/ascii.h"
#include "lum/lum.h"
#include "vela/internal/quick_get.h"
#include "zep/metrics.h"

namespace vela {
namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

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

// How a handle reads its answers: redirects followed, a content coding asked for and undone (not for files,
// whose bytes are checked as sent).
struct HandleKind {
  bool follow = true;
  bool decode = true;
};

// The options every handle of the transport sets the same way: the protocols, the trust anchors, the header
// reader with its cap. What differs per call is set by the call.
void setFixedOptions(CURL* h, const std::string& ca, HandleKind kind) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (kind.follow) {
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  if (kind.decode) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
}

CurlPtr newHandle(const std::string& ca, HandleKind kind = {}) {
  globalInit();
  CurlPtr h(curl_easy_init());
  act::Assert(h != nullptr, "curl_easy_init failed");
  setFixedOptions(h.get(), ca, kind);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &onBody);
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

std::string lower(std::string_view s) { return base::ToLowerASCII(s); }

struct UrlParts {
  std::string scheme;     // lower case
  std::string authority;  // as written, without user information
  std::string rest;       // from the first "/", "?" or "#" on
};

UrlParts splitUrl(std::string_view url) {
  UrlParts p;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return p;
  p.scheme = lower(url.substr(0, colon));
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

// The status line and header fields of the answer being received, read by every libcurl handle. A new
// response (after a redirect or an interim answer) replaces what came before; the header lines of one
// response add up to at most HeaderCap.
struct HeadLines {
  std::string statusText;  // the status line's rest: "404 Not Found", "200"
  zep::Headers header;
  int status = 0;          // of the status line last seen
  std::size_t bytes = 0;   // of the response being received
  bool overCap = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* h = static_cast<HeadLines*>(ud);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) h->bytes = 0;
  h->bytes += line.size();
  if (h->bytes > HeaderCap()) {
    h->overCap = true;
    return 0;  // ends the transfer
  }
  line = base::TrimRightASCII(line, "\r\n");
  if (line.starts_with("HTTP/")) {
    h->header.clear();
    auto sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    status = base::TrimRightASCII(status, " ");
    h->statusText = std::string(status);
    h->status = internal::StatusOf(status);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    value = base::TrimLeftASCII(value);  // a value's trailing blanks are kept, as the peer sent them
    h->header.Add(line.substr(0, colon), value);
  }
  return size * n;
}

// A status line without a reason phrase gets the standard one.
std::string fullStatusText(std::string text, int status) {
  if (text.find(' ') != std::string::npos) return text;
  return std::to_string(status) + " " + std::string(zep::StatusText(status));
}

// The failure of a libcurl call: its error buffer, or the code's text.
std::string curlDetail(CURLcode rc, const std::string& errbuf) {
  std::string detail = errbuf.c_str();
  return detail.empty() ? curl_easy_strerror(rc) : detail;
}

struct Transfer {
  HeadLines head;
  HttpResponse resp;
  std::string errbuf = std::string(CURL_ERROR_SIZE + 1, '\0');
  std::size_t overCap = 0;  // the body cap the answer went past; 0: none
};

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  // Read no further than the cap: a peer's answer is never held whole past it, whatever it claims.
  if (const std::size_t cap = BodyCap(t->head.status); t->resp.body.size() + size * n > cap) {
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
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t.head);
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
    if (t.head.overCap) throw act::Error(internal::TooLarge(req, HeaderCap()));
    if (t.overCap > 0) throw act::Error(internal::TooLarge(req, t.overCap));
    if (rc == CURLE_FILESIZE_EXCEEDED) throw act::Error(internal::TooLarge(req, BodyCap(200)));
    throw act::Error(internal::TitleMethod(req.method) + " \"" + MaskURL(req.url) + "\": " + curlDetail(rc, t.errbuf));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  t.resp.statusText = std::move(t.head.statusText);
  t.resp.header = std::move(t.head.header);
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

const char* WayName(Way w) {
  switch (w) {
    case Way::Received:
      return "received";
    case Way::Fast:
      return "fast";
    case Way::ThreadHandle:
      return "thread handle";
    case Way::OwnHandle:
      return "own handle";
  }
  return "";
}

namespace internal {

HttpRequest WithLimit(const HttpRequest& req) {
  HttpRequest sent = req;
  if (sent.timeout <= std::chrono::milliseconds::zero()) sent.timeout = kDefaultRequestLimit;
  return sent;
}

Route ChooseWay(const HttpRequest& req, bool threadHandleBusy, PlainGet& plain) {
  if (req.received) return {Way::Received, {}};
  const char* refused = PreparePlainGet(req, plain);
  if (refused == nullptr) return {Way::Fast, {}};
  Route r{Way::ThreadHandle, refused};
  const UrlParts parts = splitUrl(req.url);
  if (parts.scheme == "https" && !req.host.empty() && isBareIpLiteral(parts.authority)) {
    // Its connections carry the name override and are not to be shared.
    r.way = Way::OwnHandle;
    r.why += "; a name for an address";
  } else if (threadHandleBusy) {
    r.way = Way::OwnHandle;
    r.why += "; the thread's handle is in a call";
  }
  return r;
}

}  // namespace internal

Route ChooseWay(const HttpRequest& req, bool threadHandleBusy) {
  internal::PlainGet plain;
  return internal::ChooseWay(internal::WithLimit(req), threadHandleBusy, plain);
}

std::optional<act::Error> ExecHttpRequest(const HttpRequest& req, const ResponseHandler& handler) {
  return act::Catch([&] {
    globalInit();
    const HttpRequest sent = internal::WithLimit(req);
    Transfer t;
    auto started = std::chrono::steady_clock::now();
    ThreadHandle& mine = threadHandle();
    internal::PlainGet plain;
    Route route = internal::ChooseWay(sent, mine.busy, plain);
    // An answer had before the call took no worker; every other way waits on the peer here.
    std::optional<PeerSlot> slot;
    if (route.way != Way::Received) slot.emplace(sent.peer);
    if (route.way == Way::Received) {
      // answered before the call, on an I/O thread
      if (!sent.received->resp) throw act::Error(sent.received->failure);
      t.resp = *sent.received->resp;
    } else if (route.way == Way::Fast && internal::QuickGet(sent, plain, t.resp)) {
      // answered over the thread's kept-alive connection
    } else {
      if (route.way == Way::Fast) route = {mine.busy ? Way::OwnHandle : Way::ThreadHandle, "not a plain answer"};
      if (route.way == Way::OwnHandle) {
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
    }
    slot.reset();
    t.resp.statusText = fullStatusText(std::move(t.resp.statusText), t.resp.status);
    lum::Dbg("peer call", "method", sent.method, "url", MaskURL(sent.url), "status", t.resp.status, "way",
             WayName(route.way), "why", route.why, "elapsed", std::chrono::steady_clock::now() - started);
    if (handler) handler(sent, t.resp);
  });
}

void AsyncPlainGet(boost::asio::io_context& ioc, const HttpRequest& req,
                   std::function<void(std::shared_ptr<const ReceivedAnswer>)> done) {
  HttpRequest sent = internal::WithLimit(req);
  internal::PlainGet plain;
  const bool fast = internal::ChooseWay(sent, false, plain).way == Way::Fast;
  internal::StartAsyncGet(ioc, std::move(sent), fast ? &plain : nullptr, std::move(done));
}

namespace {

struct StreamTransfer {
  HeadLines head;
  const StreamCall* call = nullptr;
  CURL* handle = nullptr;
  StreamAnswer answer;
  bool started = false;
  std::size_t overCap = 0;     // the body cap the answer went past; 0: none
  std::exception_ptr failure;  // raised by a callback, re-raised after the transfer
  std::string errbuf = std::string(CURL_ERROR_SIZE + 1, '\0');
};

// Callbacks must not let an exception cross the C library: it is kept and the transfer aborted.
void startStream(StreamTransfer& t) {
  if (t.started) return;
  t.started = true;
  long code = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &code);
  t.answer.status = static_cast<int>(code);
  t.answer.statusText = t.head.statusText;
  t.answer.header = t.head.header;
  if (t.answer.status == 200 && t.call->onStart) t.call->onStart(t.answer);
}

size_t onStreamBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<StreamTransfer*>(ud);
  try {
    startStream(*t);
    if (t->answer.status != 200) {
      // An error's text is read up to its cap, never held whole.
      if (const std::size_t cap = BodyCap(t->answer.status); t->answer.body.size() + size * n > cap) {
        t->overCap = cap;
        return 0;
      }
      t->answer.body.append(data, size * n);
    } else if (t->call->sink) {
      t->call->sink(std::string_view(data, size * n));
    }
    return size * n;
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
}

// This thread's multi handle (it owns the kept-open connections) and easy handles, one per HEAD at once.
struct HeadClient {
  CURLM* multi = nullptr;
  std::vector<CurlPtr> easy;
  std::string ca;  // the trust anchors its handles were set up with
  HeadClient() : multi(curl_multi_init()) { act::Assert(multi != nullptr, "curl_multi_init failed"); }
  ~HeadClient() {
    easy.clear();
    curl_multi_cleanup(multi);
  }
  CURL* handle(std::size_t i) {
    if (std::string now = peerCAFile(); now != ca) {
      easy.clear();
      ca = std::move(now);
    }
    while (easy.size() <= i) {
      globalInit();
      CurlPtr h(curl_easy_init());
      act::Assert(h != nullptr, "curl_easy_init failed");
      setFixedOptions(h.get(), ca, HandleKind{.follow = true, .decode = false});
      curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
      easy.push_back(std::move(h));
    }
    return easy[i].get();
  }
};

}  // namespace

StreamAnswer ExecStream(const StreamCall& call) {
  PeerSlot slot(call.peer);
  CurlPtr h = newHandle(peerCAFile(), HandleKind{.follow = false, .decode = false});
  StreamTransfer t;
  t.call = &call;
  t.handle = h.get();
  const std::string& url = call.url;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(call.limit.count()));
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(SmallCallLimit().count()));
  // Without an overall limit a large file may take its time, but a peer that stops sending is given up.
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, t.errbuf.data());
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &t.head);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &onStreamBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  if (call.method == "HEAD") {
    curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
  } else {
    act::Assert(call.method == "GET", "method '" + call.method + "' not supported");
    curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(h.get());
  if (t.failure) std::rethrow_exception(t.failure);
  const std::size_t over = t.head.overCap ? HeaderCap() : t.overCap;
  if (over > 0) {
    throw act::Error(call.method + " " + MaskURL(url) + ": answer larger than " + std::to_string(over) + " bytes");
  }
  if (rc != CURLE_OK) throw act::Error(call.method + " " + MaskURL(url) + ": " + curlDetail(rc, t.errbuf));
  startStream(t);  // an answer without a body
  if (t.failure) std::rethrow_exception(t.failure);
  return std::move(t.answer);
}

std::vector<HeadAnswer> ExecHeads(const std::vector<std::string>& urls, std::chrono::milliseconds limit,
                                  Peer peer) {
  // A HEAD has no body to wait for: it is a small call whatever limit its caller names.
  if (limit <= std::chrono::milliseconds::zero() || limit > SmallCallLimit()) limit = SmallCallLimit();
  PeerSlot slot(peer);
  thread_local HeadClient client;
  std::vector<HeadLines> heads(urls.size());
  std::vector<std::string> errbufs(urls.size(), std::string(CURL_ERROR_SIZE + 1, '\0'));
  std::vector<HeadAnswer> answers(urls.size());
  std::vector<CURL*> added;
  // Every handle leaves the multi handle on every way out; its connection stays in the multi's cache.
  struct Detach {
    HeadClient& c;
    std::vector<CURL*>& added;
    ~Detach() {
      for (CURL* h : added) curl_multi_remove_handle(c.multi, h);
    }
  } detach{client, added};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    CURL* h = client.handle(i);
    curl_easy_setopt(h, CURLOPT_URL, urls[i].c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &heads[i]);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbufs[i].data());
    curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
    act::Assert(curl_multi_add_handle(client.multi, h) == CURLM_OK, "curl_multi_add_handle failed");
    added.push_back(h);
  }
  int running = static_cast<int>(added.size());
  std::vector<bool> done(urls.size(), false);
  while (running > 0) {
    CURLMcode mc = curl_multi_perform(client.multi, &running);
    act::Assert(mc == CURLM_OK, std::string("curl_multi_perform: ") + curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(client.multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      const auto i = reinterpret_cast<std::size_t>(priv);
      done[i] = true;
      HeadLines& head = heads[i];
      if (msg->data.result != CURLE_OK) {
        std::string detail = curlDetail(msg->data.result, errbufs[i]);
        if (head.overCap) detail = "answer's header larger than " + std::to_string(HeaderCap()) + " bytes";
        answers[i].failure = act::Error("Head \"" + MaskURL(urls[i]) + "\": " + detail);
        continue;
      }
      long status = 0;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) {
        answers[i].failure = act::Error(fullStatusText(head.statusText, static_cast<int>(status)));
        continue;
      }
      answers[i].header = std::move(head.header);
    }
    if (running > 0) {
      mc = curl_multi_poll(client.multi, nullptr, 0, 1000, nullptr);
      act::Assert(mc == CURLM_OK, std::string("curl_multi_poll: ") + curl_multi_strerror(mc));
    }
  }
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (!done[i]) answers[i].failure = act::Error("Head \"" + MaskURL(urls[i]) + "\": no answer");
  }
  return answers;
}

void SetTraceParent(HttpRequest& req, const std::string& traceParent) {
  if (!traceParent.empty()) req.header.Set("Traceparent", traceParent);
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
