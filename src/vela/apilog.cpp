#include "vela/apilog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "act/act.h"
#include "base/ascii.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/utf8.h"
#include "vela/request.h"
#include "wild/wild.h"
#include "zep/args.h"
#include "zep/fmt.h"
#include "zep/metrics.h"
#include "zep/reply.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

constexpr auto kTick = 1s;
constexpr auto kSendLimit = 3s;
constexpr std::int64_t kMaxBatchAgeNanos = 1'000'000'000;
constexpr const char* kMasked = "***";

zep::metrics::Counter gQueued("apilog_records_queued_total", "Call records queued for the collector.");
zep::metrics::Counter gShipped("apilog_records_shipped_total", "Call records the collector accepted.");
zep::metrics::Counter gDropped("apilog_records_dropped_total",
                               "Call records dropped: queue full, or their batch failed to send.");

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isSecret(std::string_view name, const std::vector<std::string>& declared) {
  return IsSecretName(name, declared);
}

// Replaces the values under credential names anywhere in the document; true when it replaced any.
bool maskJson(zep::Json& j, const std::vector<std::string>& declared) {
  bool masked = false;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (isSecret(it.key(), declared)) {
        it.value() = kMasked;
        masked = true;
      } else {
        masked = maskJson(it.value(), declared) || masked;
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) masked = maskJson(e, declared) || masked;
  }
  return masked;
}

// The arguments' text form; maskArgs tells whether a credential's value in it must still be masked.
std::string argsText(const zep::TraceContext& tc, bool& maskArgs) {
  maskArgs = false;
  if (!tc.Arguments) return "";
  const zep::Args& a = *tc.Arguments;
  if (a.Values().empty() && a.Extra().empty()) return "{}";
  for (const auto& [name, _] : a.Values()) maskArgs = maskArgs || isSecret(name, tc.SecretArgs);
  for (const auto& [name, _] : a.Extra()) maskArgs = maskArgs || isSecret(name, tc.SecretArgs);
  return a.String();
}

std::string maskedArgs(const std::string& text, const std::vector<std::string>& declared) {
  zep::Json j = zep::ParseJSONOrDiscardedAs<zep::Json>(text);
  if (j.is_discarded()) return kMasked;
  maskJson(j, declared);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// True when a key anywhere in the value names a credential.
bool hasSecretKey(const zep::Json& j, const std::vector<std::string>& declared) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (isSecret(it.key(), declared) || hasSecretKey(it.value(), declared)) return true;
    }
  } else if (j.is_array()) {
    for (const auto& e : j) {
      if (hasSecretKey(e, declared)) return true;
    }
  }
  return false;
}

// The names every reply's envelope carries as keys: its own and the fixed fields. Read once per batch, not
// per record.
class EnvelopeKeys {
 public:
  EnvelopeKeys() : names_{"code", "data", "mesg", "mime", "raw"} {
    for (const auto& [name, _] : zep::FixedReplyFields()) names_.push_back(name);
    for (const auto& n : names_) secret_ = secret_ || IsSecretName(n);
  }
  // Whether one of them is a credential's name for a call with these declared secret parameters.
  bool secret(const std::vector<std::string>& declared) const {
    if (secret_ || declared.empty()) return secret_;
    for (const auto& n : names_) {
      if (IsSecretName(n, declared)) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> names_;
  bool secret_ = false;
};

std::string replyText(const zep::Reply& reply, const std::vector<std::string>& declared,
                      const EnvelopeKeys& keys) {
  // Most replies carry no credential: their text is written straight from the reply, without a copy to mask.
  if (!keys.secret(declared) && !(reply.Data() && hasSecretKey(*reply.Data(), declared)))
    return reply.String();
  try {
    zep::Json j = reply.ToJSON();
    maskJson(j, declared);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return e.what();
  }
}

void finishRecord(CallRecord& r, const EnvelopeKeys& keys) {
  if (r.maskArgs) r.args = maskedArgs(r.args, r.secretArgs);
  if (r.result) r.reply = replyText(*r.result, r.secretArgs, keys);
  r.maskArgs = false;
  r.result.reset();
  r.secretArgs.clear();
}

// Length in bytes of the UTF-8 character that starts the text (1 for a stray byte).
std::size_t firstCharLen(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  return std::min(n, s.size());
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The bytes a JSON string of the log carries as they are: printable ASCII but for the quote, the backslash
// and the three HTML characters. A table, so that the common run is one load per byte.
struct PlainJsonBytes {
  bool plain[256] = {};
  constexpr PlainJsonBytes() {
    for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
    for (unsigned char b : {'"', '\\', '<', '>', '&'}) plain[b] = false;
  }
};
constexpr PlainJsonBytes kPlainJson;

// A JSON string: quotes, backslashes and control characters escaped, <, > and & as \u003c, \u003e and
// \u0026, and bytes that are not UTF-8 replaced by U+FFFD.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Runs of characters written as they are go in at once.
    std::size_t run = i;
    while (run < s.size() && kPlainJson.plain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = base::RuneLen(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          base::AppendHexLower(out, c, 2);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void appendPairs(std::string& out, const std::vector<std::pair<std::string, std::string>>& pairs) {
  out += '{';
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ',';
    appendString(out, pairs[i].first);
    out += ':';
    appendString(out, pairs[i].second);
  }
  out += '}';
}

// The compact, escaped form the collector receives, written straight into the batch text.
void appendRecord(std::string& out, const CallRecord& r) {
  auto text = [&](std::string_view key, const std::string& v) {
    out += key;
    appendString(out, v);
  };
  text("{\"traceparent\":", r.traceparent);
  text(",\"prev_span\":", r.prev_span);
  text(",\"environ\":", r.environ);
  text(",\"svcname\":", r.svcname);
  text(",\"svcaddr\":", r.svcaddr);
  text(",\"http_method\":", r.http_method);
  text(",\"http_route\":", r.http_route);
  text(",\"api_path\":", r.api_path);
  text(",\"cli_addr\":", r.cli_addr);
  text(",\"user_agent\":", r.user_agent);
  out += ",\"indexes\":";
  appendPairs(out, r.indexes);
  out += ",\"props\":";
  appendPairs(out, r.props);
  text(",\"args\":", r.args);
  text(",\"reply\":", r.reply);
  out += ",\"start_nano\":" + std::to_string(r.start_nano);
  out += ",\"spent_nano\":" + std::to_string(r.spent_nano);
  out += ",\"logged_nano\":" + std::to_string(r.logged_nano);
  out += '}';
}

ojson toJson(const CallRecord& r) {
  ojson indexes = ojson::object(), props = ojson::object();
  for (const auto& [k, v] : r.indexes) indexes[k] = v;
  for (const auto& [k, v] : r.props) props[k] = v;
  ojson j = ojson::object();
  j["traceparent"] = r.traceparent;
  j["prev_span"] = r.prev_span;
  j["environ"] = r.environ;
  j["svcname"] = r.svcname;
  j["svcaddr"] = r.svcaddr;
  j["http_method"] = r.http_method;
  j["http_route"] = r.http_route;
  j["api_path"] = r.api_path;
  j["cli_addr"] = r.cli_addr;
  j["user_agent"] = r.user_agent;
  j["indexes"] = std::move(indexes);
  j["props"] = std::move(props);
  j["args"] = r.args;
  j["reply"] = r.reply;
  j["start_nano"] = r.start_nano;
  j["spent_nano"] = r.spent_nano;
  j["logged_nano"] = r.logged_nano;
  return j;
}

struct Filter {
  bool ua = false;
  wild::Matcher matcher;
  double rate = 0;
};

}  // namespace

namespace {
// Everything of the record but the reply.
CallRecord captureFields(const zep::TraceContext& tc) {
  CallRecord r;
  r.traceparent = tc.TraceParent();
  r.prev_span = tc.ParentSpanId;
  r.environ = tc.Service.Environ;
  r.svcname = tc.Service.Name;
  r.svcaddr = tc.Service.Address;
  if (tc.Req) {
    r.http_method = tc.Req->method;
    r.api_path = tc.Req->path;
    r.cli_addr = tc.Req->remoteAddr;
    r.user_agent = tc.Req->headers.Get("User-Agent");
  }
  r.http_route = tc.Route;
  for (const auto& [name, value] : tc.Attrs) {
    if (name.empty() || isAsciiAlnum(name[0])) {
      r.props.emplace_back(name, value);
    } else {
      r.indexes.emplace_back(name.substr(firstCharLen(name)), value);
    }
  }
  r.args = argsText(tc, r.maskArgs);
  if (r.maskArgs || tc.Result) r.secretArgs = tc.SecretArgs;
  r.start_nano = tc.StartTime;
  r.spent_nano = tc.EndTime - tc.StartTime;
  r.logged_nano = nowNanos();
  return r;
}
}  // namespace

CallRecord CaptureCallRecord(const zep::TraceContext& tc) {
  CallRecord r = captureFields(tc);
  r.result = tc.Result;
  return r;
}

void FinishCallRecord(CallRecord& r) {
  finishRecord(r, EnvelopeKeys());
}

CallRecord MakeCallRecord(const zep::TraceContext& tc) {
  CallRecord r = CaptureCallRecord(tc);
  FinishCallRecord(r);
  return r;
}

std::string EncodeCallRecord(const CallRecord& rec, int indent, bool escape) {
  std::string text = toJson(rec).dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  // <, > and & only occur inside strings there, as \u003c, \u003e and \u0026; line separators stay.
  return escape ? base::EscapeForScript(std::move(text), false) : text;
}

std::string EncodeBatch(const std::vector<CallRecord>& batch) {
  std::string out;
  std::size_t size = 2;
  for (const auto& r : batch) size += 400 + r.args.size() + r.reply.size() + r.user_agent.size();
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i) out += ',';
    appendRecord(out, batch[i]);
  }
  out += "]\n";
  return out;
}

struct ApiLog::State {
  ApiLogConfig cfg;
  std::vector<Filter> filters;
  bool compiled = false;
  bool debug = false;
  double defaultRate = 0;
  std::string url;
  std::shared_ptr<lum::Writer> dump;

  // Request threads -> shipper. Each thread queues into a lane of its own: with one shared queue the I/O
  // threads waited on each other's lock (and on a holder the scheduler had put aside) on every request.
  struct Lane {
    std::mutex mu;
    std::vector<CallRecord> records;
  };
  const std::uint64_t generation = nextGeneration();  // tells this log's lanes from an earlier log's
  std::mutex lanesMu;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<std::size_t> queued{0};  // records in all lanes, bounded by kQueueSize

  std::mutex mu;  // guards the shipper's wake-up and flush state
  std::condition_variable cv;
  // A batch's worth of records is queued and the shipper was woken for it; it clears this as it collects.
  std::atomic<bool> batchReady{false};
  std::atomic<bool> stop{false};
  bool flushing = false;  // a drain asks the shipper to ship at once
  std::condition_variable flushedCv;
  std::atomic<std::uint64_t> dropped{0};

  // Shipper -> senders: at most kSenders batches pending or being sent.
  std::mutex smu;
  std::condition_variable scv;
  std::deque<std::vector<CallRecord>> pending;
  std::size_t sending = 0;

  std::thread shipper;
  std::vector<std::thread> senders;

  static std::uint64_t nextGeneration() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
  }
  Lane& myLane();
  // Moves every lane's records into out, in the order they were captured.
  void collect(std::vector<CallRecord>& out);

  int sample(const zep::Request& r) const;
  void hook(zep::TraceContext& tc);
  void ship(std::vector<CallRecord> batch);
  void runShipper();
  void runSender();
  void send(const std::vector<CallRecord>& batch) const;
};

void ApiLog::State::ship(std::vector<CallRecord> batch) {
  std::unique_lock lock(smu);
  scv.wait(lock, [&] { return stop || pending.size() + sending < kSenders; });
  if (stop) return;
  pending.push_back(std::move(batch));
  scv.notify_all();
}

ApiLog::State::Lane& ApiLog::State::myLane() {
  thread_local std::uint64_t owner = 0;
  thread_local Lane* lane = nullptr;
  if (owner != generation) {
    std::lock_guard lock(lanesMu);
    lanes.push_back(std::make_unique<Lane>());
    lane = lanes.back().get();
    owner = generation;
  }
  return *lane;
}

void ApiLog::State::collect(std::vector<CallRecord>& out) {
  std::vector<Lane*> all;
  {
    std::lock_guard lock(lanesMu);
    for (auto& l : lanes) all.push_back(l.get());
  }
  std::size_t taken = 0;
  for (Lane* l : all) {
    std::size_t had = 0;
    {
      std::lock_guard lock(l->mu);
      had = l->records.size();
    }
    if (had == 0) continue;
    // A busy lane gets room for as many again, made here rather than grown record by record on the request
    // path.
    std::vector<CallRecord> records;
    records.reserve(std::min(had * 2, kBatchSize));
    {
      std::lock_guard lock(l->mu);
      records.swap(l->records);
    }
    taken += records.size();
    for (auto& r : records) out.push_back(std::move(r));
  }
  queued.fetch_sub(taken);
  // Each lane is in order already, so mostly this is too. Records are large: when they must be sorted, their
  // indexes are, and then each record is moved once.
  if (std::is_sorted(out.begin(), out.end(), [](const CallRecord& a, const CallRecord& b) {
        return a.logged_nano < b.logged_nano;
      })) {
    return;
  }
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return out[a].logged_nano < out[b].logged_nano; });
  std::vector<CallRecord> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) sorted.push_back(std::move(out[i]));
  out.swap(sorted);
}

void ApiLog::State::runShipper() {
  std::vector<CallRecord> batch;
  batch.reserve(kBatchSize);
  std::vector<CallRecord> arrived;
  std::uint64_t reported = 0;
  auto nextTick = std::chrono::steady_clock::now() + kTick;
  std::unique_lock lock(mu);
  while (!stop) {
    cv.wait_until(lock, nextTick, [&] { return stop || flushing || batchReady; });
    if (stop) break;
    const bool flush = flushing;
    batchReady.store(false);
    lock.unlock();
    collect(arrived);
    // Drops are reported first: shipping below may wait on busy senders for seconds.
    if (std::uint64_t d = dropped.load(); d != reported && std::chrono::steady_clock::now() >= nextTick) {
      lum::Log("apilog: queue full, call records dropped", "dropped", static_cast<std::int64_t>(d - reported),
               "total", static_cast<std::int64_t>(d));
      reported = d;
    }
    for (auto& rec : arrived) {
      batch.push_back(std::move(rec));
      if (batch.size() >= kBatchSize) {
        ship(std::exchange(batch, {}));
        batch.reserve(kBatchSize);
      }
    }
    arrived.clear();
    const auto now = std::chrono::steady_clock::now();
    // The age is judged once the arrivals are in: judged per record, records that aged while senders were
    // busy would each go out alone, and a slow collector would get one request per record.
    const bool old = !batch.empty() && nowNanos() - batch.front().logged_nano > kMaxBatchAgeNanos;
    if ((flush || old) && !batch.empty()) {
      ship(std::exchange(batch, {}));
      batch.reserve(kBatchSize);
    }
    if (now >= nextTick) {
      nextTick = std::max(nextTick + kTick, now);
      if (!batch.empty()) {
        ship(std::exchange(batch, {}));
        batch.reserve(kBatchSize);
      }
    }
    lock.lock();
    if (flush && queued.load() == 0) {
      flushing = false;
      flushedCv.notify_all();
    }
  }
  flushedCv.notify_all();
}

void ApiLog::State::runSender() {
  for (;;) {
    std::vector<CallRecord> batch;
    {
      std::unique_lock lock(smu);
      scv.wait(lock, [&] { return stop || !pending.empty(); });
      if (stop) return;
      batch = std::move(pending.front());
      pending.pop_front();
      ++sending;
    }
    const EnvelopeKeys keys;
    for (auto& rec : batch) finishRecord(rec, keys);
    send(batch);
    {
      std::lock_guard lock(smu);
      --sending;
    }
    scv.notify_all();
  }
}

void ApiLog::State::send(const std::vector<CallRecord>& batch) const {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/octet-stream");
  req.body = EncodeBatch(batch);
  req.timeout = kSendLimit;
  req.peer = Peer::ApiLog;
  // A failure is logged by the call's own catch; the batch is dropped, never retried.
  auto failed = ExecHttpRequest(req, [](const HttpRequest&, const HttpResponse& resp) {
    act::Assert(resp.status == 200, resp.statusText);
    zep::Reply rep = zep::Reply::FromJSON(resp.body);
    act::Assert(rep.Code == 200, rep.Mesg());
  });
  (failed ? gDropped : gShipped).Add(batch.size());
}

ApiLog::ApiLog(ApiLogConfig cfg) : s_(std::make_shared<State>()) { s_->cfg = std::move(cfg); }

ApiLog::~ApiLog() {
  if (installed_) zep::SetTraceSettings(nullptr, {}, nullptr);
  {
    std::scoped_lock lock(s_->mu, s_->smu);
    s_->stop = true;
  }
  s_->cv.notify_all();
  s_->scv.notify_all();
  if (s_->shipper.joinable()) s_->shipper.join();
  for (auto& t : s_->senders) {
    if (t.joinable()) t.join();
  }
}

void ApiLog::Init() {
  s_->filters.clear();
  if (s_->cfg.Logger.empty()) return;
  int i = 0;
  for (const auto& f : s_->cfg.Filter) {
    Filter compiled;
    wild::Options opts = wild::Extended;
    if (f.Fold) opts = opts | wild::CaseInsensitive;
    try {
      compiled.matcher = wild::Compile(f.Expr, opts);
    } catch (const std::exception& e) {
      throw act::Error(zep::Sprintf("ApiLog.Init(#%d): %v", {zep::ToArg(i), zep::ToArg(std::string(e.what()))}));
    }
    std::string subj = base::ToLowerASCII(f.Subj);
    if (subj.empty()) subj = "path";
    if (subj != "path" && subj != "ua") {
      throw act::Error(zep::Sprintf("ApiLog.Init(#%d): invalid 'subj': %s", {zep::ToArg(i), zep::ToArg(subj)}));
    }
    compiled.ua = subj == "ua";
    compiled.rate = f.Rate;
    s_->filters.push_back(std::move(compiled));
    ++i;
  }
  s_->compiled = true;
}

bool ApiLog::Start(const lum::LogConfig& logging, const zep::ServiceInfo& service, double defaultRate) {
  if (s_->cfg.Logger.empty() || installed_) return false;
  if (!s_->compiled) Init();
  s_->debug = logging.Debug;
  s_->defaultRate = defaultRate;
  std::string addr = s_->cfg.Logger;
  if (addr.rfind("http://", 0) == 0) addr = addr.substr(7);
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  s_->url = "http://" + addr + "/api/submit";
  s_->dump = lum::NewWriter(lum::WithWriterDebugMode(true));

  s_->shipper = std::thread([s = s_.get()] { s->runShipper(); });
  for (std::size_t i = 0; i < kSenders; ++i) s_->senders.emplace_back([s = s_.get()] { s->runSender(); });

  // The framework's settings keep the state alive; the hooks read it without locks (written above, before
  // any request is served).
  std::shared_ptr<State> s = s_;
  zep::SetTraceSettings([s](const zep::Request& r) { return s->sample(r); }, service,
                        [s](zep::TraceContext& tc) { s->hook(tc); });
  installed_ = true;
  return true;
}

int ApiLog::Sample(const zep::Request& r) const {
  return s_->sample(r);
}

void ApiLog::Hook(zep::TraceContext& tc) {
  s_->hook(tc);
}

int ApiLog::State::sample(const zep::Request& r) const {
  double rate = debug ? 1.0 : defaultRate;
  for (const auto& f : filters) {
    const bool hit = f.ua ? f.matcher.Match(r.headers.Get("User-Agent")) : f.matcher.Match(r.path);
    if (hit) {
      rate = f.rate;
      break;
    }
  }
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const double u = static_cast<double>(rng() >> 11) * 0x1.0p-53;  // uniform in [0, 1), 53 bits
  return rate > u ? 1 : 0;
}

void ApiLog::State::hook(zep::TraceContext& tc) {
  if (tc.Flags == 0) {
    if (!debug || !dump) return;
    dump->Write(EncodeCallRecord(MakeCallRecord(tc), 4, false) + "\n");
    return;
  }
  auto drop = [this] {
    dropped.fetch_add(1, std::memory_order_relaxed);
    gDropped.Add();
  };
  if (stop.load(std::memory_order_relaxed)) return drop();
  const std::size_t before = queued.fetch_add(1);
  if (before >= kQueueSize) {
    queued.fetch_sub(1);
    return drop();
  }
  CallRecord rec = captureFields(tc);
  rec.result = std::move(tc.Result);  // the context ends with this call: its reply is taken, not copied
  Lane& lane = myLane();
  {
    std::lock_guard lock(lane.mu);  // taken by the shipper only to empty the lane
    lane.records.push_back(std::move(rec));
  }
  gQueued.Add();
  // The shipper is woken once a batch's worth is queued over all lanes, and once only until it collects;
  // fewer records wait for its tick. Waking it for every record would cost a thread switch per request under
  // load.
  if (before + 1 >= kBatchSize && !batchReady.exchange(true)) {
    { std::lock_guard lock(mu); }  // the shipper is either before its check of the flag or waiting
    cv.notify_one();
  }
}

std::uint64_t ApiLog::Dropped() const {
  return s_->dropped.load();
}

bool ApiLog::Drain(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  {
    std::unique_lock lock(s_->mu);
    if (!s_->shipper.joinable() || s_->stop) return true;
    s_->flushing = true;
    s_->cv.notify_all();
    if (!s_->flushedCv.wait_until(lock, deadline, [&] { return !s_->flushing || s_->stop; })) return false;
  }
  std::unique_lock lock(s_->smu);
  return s_->scv.wait_until(lock, deadline, [&] { return s_->stop || (s_->pending.empty() && s_->sending == 0); });
}

namespace {
std::atomic<ApiLog*> gProcessLog{nullptr};
}

void StartApiLog(const Config& cfg) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Lives as long as the process: its threads and the framework's hooks use it to the end.
    auto* log = new ApiLog(cfg.ApiLog);
    log->Start(cfg.Logging.value_or(lum::LogConfig{}), cfg.Service, 0.01);
    gProcessLog = log;
  });
}

bool DrainApiLog(std::chrono::milliseconds wait) {
  ApiLog* log = gProcessLog.load();
  return log ? log->Drain(wait) : true;
}

}  // namespace vela
