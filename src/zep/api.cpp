/*
 * Answers HTTP requests for an endpoint by picking the handler for the method, validating the
 * arguments and running its chain of actions until one of them finishes the request. Replies,
 * returned or thrown, and failures are written through a recorder, over a gzip writer when that
 * was negotiated, so that a record of the outcome can be handed to the exit hook. Register binds
 * an endpoint to a mux, wraps it in request metrics and adds it to a process-wide registry. The
 * registry and the failure hook each have their own mutex.
 */
#include "zep/api.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <zlib.h>

#include "act/act.h"
#include "zep/metrics.h"
#include "zep/mux.h"

namespace zep {
namespace {

std::mutex gRegistryMu;
// Holds one entry per served pattern, not per API: an endpoint ending in "/?" appears twice with
// the same shared API. Guarded by gRegistryMu.
std::vector<std::pair<std::string, std::shared_ptr<API>>> gRegistry;

std::mutex gHookMu;
FailureReportHook gFailureHook;

// The hook is copied under the lock and called after it is released, so a slow hook blocks nobody
// and a hook may itself call SetFailureReportHook without deadlock. Without a hook the whole
// report goes to stderr in a single fwrite.
void reportFailure(const std::string& text, const std::vector<std::string>& trace) {
  FailureReportHook hook;
  {
    std::lock_guard lock(gHookMu);
    hook = gFailureHook;
  }
  if (hook) return hook(text, trace);
  std::string out = text + "\n";
  for (const auto& line : trace) out += "- " + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

std::string trimLower(std::string_view s) { return NormaliseName(s); }

// A failure's answer: its code and client text; its cause goes to the log with the route, once per failure.
Reply answerFailure(const Handler& h, const Request& r, const Failure& f) {
  if (!f.log.empty()) reportFailure(r.method + " " + act::Clip(r.path, 256) + ": " + act::Clip(f.log, 4096), {});
  return (h.HasRawErrors() ? Reply::NewRaw(f.code) : Reply::New(f.code)).WithHelp(f.client);
}

// Notes the first status written and the content type at that moment, for the trace.
class Recorder : public ResponseWriter {
 public:
  explicit Recorder(ResponseWriter& w) : w_(w) {}
  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    // Only the first status is kept, but every call is still passed on.
    if (status_ == 0) {
      status_ = status;
      mime_ = w_.Header().Get("Content-Type");
    }
    w_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    // A body without an explicit status implies 200; going through WriteHeader records the content
    // type as well.
    if (status_ == 0) WriteHeader(200);
    w_.Write(data);
  }
  int Status() const override { return status_; }
  void Flush() override { w_.Flush(); }
  const std::string& Mime() const { return mime_; }

 private:
  ResponseWriter& w_;
  int status_ = 0;
  std::string mime_;
};

// gzip for the catalogue: drops Content-Length and sends every non-empty write through the compressor.
class GzipWriter : public ResponseWriter {
 public:
  explicit GzipWriter(ResponseWriter& w) : w_(w) {
    zs_.zalloc = Z_NULL;
    zs_.zfree = Z_NULL;
    zs_.opaque = Z_NULL;
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
    // ones.
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    w_.Header().Set("Content-Encoding", "gzip");
  }
  ~GzipWriter() override {
    if (ok_) deflateEnd(&zs_);
  }
  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    // A length set by the handler counts uncompressed bytes and would be wrong for the body
    // actually sent.
    w_.Header().Del("Content-Length");
    w_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    if (data.empty()) return w_.Write(data);
    // The status has to go out before any compressed byte. deflate may hold back small input, so
    // this cannot wait for its first output.
    if (w_.Status() == 0) WriteHeader(200);
    deflateSome(data, Z_NO_FLUSH);
  }
  int Status() const override { return w_.Status(); }
  void Flush() override { w_.Flush(); }
  // Must be called after the last write: it flushes what deflate still holds and writes the gzip
  // trailer. The destructor only frees the compressor, so without Close the client gets a
  // truncated stream.
  void Close() {
    if (!ok_) {
      std::fprintf(stderr, "zep.api.gz.Close(): compressor unavailable\n");
      return;
    }
    if (w_.Status() == 0) WriteHeader(200);
    if (!deflateSome({}, Z_FINISH)) std::fprintf(stderr, "zep.api.gz.Close(): deflate failed\n");
    w_.Flush();  // the compressed length is not announced
  }

 private:
  // Feeds one piece of input and passes on whatever output is ready. A completely filled buffer
  // means more may be waiting, so the loop goes round again: 40000 ready bytes leave as 16384,
  // 16384 and 7232. With Z_FINISH it continues until deflate reports the end of the stream.
  bool deflateSome(std::string_view in, int flush) {
    if (!ok_) return false;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    char out[16384];
    int rc;
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = sizeof out;
      rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return false;
      std::size_t n = sizeof out - zs_.avail_out;
      if (n) w_.Write(std::string_view(out, n));
    } while (zs_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return true;
  }

  ResponseWriter& w_;
  z_stream zs_{};
  bool ok_ = false;
};

// A 501 reply is replaced by the handler's first output example, marked as mock data.
void applyMock(const Handler& h, Reply& r, const std::shared_ptr<const Printer>& printer) {
  // Other codes, and a 501 without examples, pass through unchanged. Otherwise the example's code
  // replaces 501, and its message "text" becomes "text (note)", or just the note if it had none.
  if (r.Code != 501 || h.Outputs().empty()) return;
  const Reply& ex = h.Outputs().front();
  std::string note = printer ? printer->Sprintf(kMockNote, {}) : std::string(kMockNote);
  std::string mesg = ex.Mesg();
  mesg = mesg.empty() ? note : mesg + " (" + note + ")";
  Reply out = ex.Raw ? Reply::NewRaw(ex.Code) : Reply::New(ex.Code);
  if (ex.Raw) {
    if (ex.RawData()) out = std::move(out).WithRawData(*ex.RawData());
  } else if (ex.Data()) {
    out.WithData(*ex.Data());
  }
  out.WithHelp(std::move(mesg));
  r = std::move(out);
}

}  // namespace

Handler::Handler(std::string method) : method_(std::move(method)), onError_(ApiPanicHandler) {}

void Handler::addParam(std::shared_ptr<Param> p) {
  act::Assert(!params_.count(p->Name()), "duplicated param: " + p->Name());
  params_.emplace(p->Name(), std::move(p));
}

Handler& Handler::WithHelp(std::string format, std::vector<Arg> args) {
  help_ = {std::move(format), std::move(args)};
  return *this;
}
Handler& Handler::WithTags(std::vector<std::pair<std::string, std::string>> tags) {
  // Repeated calls add to the tags, whereas WithActions and WithOutput replace what was set
  // before. Categories that normalise to the same name share one list.
  for (auto& [category, value] : tags) tags_[trimLower(category)].push_back(std::move(value));
  return *this;
}
Handler& Handler::WithActions(std::vector<Action> actions) {
  actions_ = std::move(actions);
  return *this;
}
Handler& Handler::WithOutput(std::vector<Reply> examples) {
  outputs_ = std::move(examples);
  return *this;
}
Handler& Handler::Hidden(bool on) {
  hidden_ = on;
  return *this;
}
Handler& Handler::RawErrors(bool on) {
  rawErrors_ = on;
  return *this;
}
Handler& Handler::WithTrustedRange(std::shared_ptr<NetRange> range, bool honourXFF) {
  // A null range turns the address check in ServeHTTP off.
  trusted_ = std::move(range);
  honourXFF_ = honourXFF;
  return *this;
}
Handler& Handler::WithErrorHandler(ErrorHandler h) {
  onError_ = std::move(h);
  return *this;
}

std::shared_ptr<API> API::New(std::string endpoint) { return std::make_shared<API>(std::move(endpoint)); }

API::API(std::string endpoint) : endpoint_(std::move(endpoint)) {
  // An empty endpoint becomes "/", and "x" becomes "/x".
  if (endpoint_.empty() || endpoint_[0] != '/') endpoint_.insert(endpoint_.begin(), '/');
}

API& API::Handle(Handler h) {
  // The name is copied out first because h itself is moved on the next line. A second handler for
  // the same method replaces the first.
  std::string method = h.method_;
  handlers_.insert_or_assign(std::move(method), std::move(h));
  return *this;
}

API& API::EnableGZIP(bool on) {
  gzip_ = on;
  return *this;
}

API& API::RunInline(bool on) {
  // Register reads this flag once for each pattern, so it has to be set before registration to
  // take effect.
  inline_ = on;
  return *this;
}

void API::ServeHTTP(ResponseWriter& w, Request& r) const {
  // Runs before the method is looked up, so headers set here also reach the HEAD, OPTIONS and 405
  // answers below.
  if (const auto& cors = Cors()) cors(w, r);

  const Handler* h = nullptr;
  if (auto it = handlers_.find(r.method); it != handlers_.end()) h = &it->second;
  // HEAD without its own handler is answered here, before the "*" fallback is considered. With
  // handlers for GET, POST and "*", Allow names only GET and POST.
  if (!h && r.method == "HEAD" && !handlers_.empty()) {
    std::string allow;
    for (const auto& [m, _] : handlers_) {
      if (m == "*") continue;
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Date", HttpDate(std::chrono::system_clock::now()));
    w.Header().Set("Allow", allow);
    w.WriteHeader(200);
    return;
  }
  if (!h) {
    if (auto it = handlers_.find("*"); it != handlers_.end()) h = &it->second;
  }
  if (!h) {
    if (r.method == "OPTIONS") {
      // The CORS hook may already have written the status.
      if (w.Status() == 0) w.WriteHeader(200);
      return;
    }
    return Error(w, "Method Not Allowed", 405);
  }

  if (h->trusted_ && !IsTrustedRequest(h->trusted_.get(), r, h->honourXFF_)) {
    Error(w, "Not Found", 404);
    std::fprintf(stderr, "zep.IsRemoteAllowed: bloked access from %s\n", r.remoteAddr.c_str());
    return;
  }

  // The early returns above come before this call, so those requests reach neither ApiOnEnter nor
  // ApiOnExit.
  ApiOnEnter(r, endpoint_);
  std::string lang = MatchPreferredLanguage(r);
  auto printer = std::make_shared<const Printer>(lang);
  w.Header().Set("Content-Language", lang);

  std::optional<GzipWriter> gz;
  ResponseWriter* out = &w;
  if (gzip_ && r.method == "GET" && r.headers.Get("Accept-Encoding").find("gzip") != std::string::npos) {
    out = &gz.emplace(w);
  }
  // Sits above the compressor, so handlers write through it and it sees their status whether or
  // not the body is compressed.
  Recorder rec(*out);
  Args args;
  args.SetI18N(printer);
  std::optional<Reply> recorded;

  try {
    RawValues raw;
    if (auto err = CollectRaw(r, raw)) {
      Reply rep = Reply::New(500)
                      .WithData({{"func", "parseArgs"}, {"uri", r.target}, {"method", r.method}})
                      .WithHelp(*err);
      rep.SetPrinter(printer);
      rep.Emit(rec);
      recorded = std::move(rep);
    } else if (auto msgs = Validate(h->params_, std::move(raw), args); !msgs.empty()) {
      Reply rep = h->rawErrors_ ? Reply::NewRaw(400) : Reply::New(400);
      // The first message becomes the help text and the second, if there is one, the data; further
      // messages are not sent.
      std::string data = msgs.size() > 1 ? msgs[1].Format(printer.get()) : std::string();
      if (h->rawErrors_) {
        if (!data.empty()) rep = std::move(rep).WithRawData(data);
      } else {
        rep.WithData(data);
      }
      rep.WithHelp(msgs[0].Format(printer.get()));
      rep.SetPrinter(printer);
      rep.Emit(rec);
      recorded = std::move(rep);
    } else {
      if (auto* tc = GetTraceContext(r)) {
        // Points to a local, so it is valid only until this method returns; ApiOnExit below still
        // runs within that time.
        tc->Arguments = &args;
        for (const auto& [name, param] : h->params_) {
          if (param->Secret()) tc->SecretArgs.push_back(name);
        }
      }
      runChain(*h, args, rec, r, recorded, printer);
    }
  } catch (Reply& raised) {
    // A thrown reply is treated like a returned one in runChain, including the replacement of a
    // 501 by an example.
    applyMock(*h, raised, printer);
    raised.SetPrinter(printer);
    raised.Emit(rec);
    recorded = std::move(raised);
  } catch (const Failure& failed) {
    Reply rep = answerFailure(*h, r, failed);
    rep.SetPrinter(printer);
    rep.Emit(rec);
    recorded = std::move(rep);
  } catch (...) {
    act::Error err = act::ToError(std::current_exception());
    // Frames of the compiler's and the system's own library code say nothing about the fault.
    std::vector<std::string> trace;
    for (auto& line : err.trace().Lines()) {
      if (line.rfind("(/usr/include/", 0) == 0 || line.rfind("(/usr/lib", 0) == 0 || line.rfind("(:", 0) == 0) continue;
      trace.push_back(std::move(line));
    }
    reportFailure(err.message(), trace);
    // The writer the client negotiated (compressed or not), past the recorder.
    recorded = h->onError_(*out, err.message());
  }
  if (!recorded) {
    // Nothing was recorded, as when an action wrote the response itself and returned Done, so the
    // record is rebuilt from what the Recorder noted.
    int status = rec.Status();
    recorded = Reply::NewRaw(status).WithMime(rec.Mime()).WithHelp(std::string(StatusText(status)));
  }
  // Placed after all the catch blocks because the error handler also writes to this stream.
  if (gz) gz->Close();
  ApiOnExit(r, std::move(*recorded));
}

// Next moves on to the following action, Done means the action has already answered, and a Reply
// or Failure is written here and ends the chain.
void API::runChain(const Handler& h, Args& args, ResponseWriter& w, Request& r, std::optional<Reply>& recorded,
                   const std::shared_ptr<const Printer>& printer) const {
  // The reply is answered where it lies and moved only once, into the record.
  auto write = [&](Reply&& rep) {
    // Must come before SetPrinter: applyMock may replace the whole reply, and a printer set
    // earlier would be lost with it.
    applyMock(h, rep, printer);
    rep.SetPrinter(printer);
    rep.Emit(w);
    recorded = std::move(rep);
  };
  if (h.actions_.empty()) {
    // A handler declared with output examples but no actions therefore serves its first example as
    // mock data.
    return write((h.rawErrors_ ? Reply::NewRaw(501) : Reply::New(501)).WithHelp("Not Implemented"));
  }
  for (std::size_t i = 0; i < h.actions_.size(); ++i) {
    Result res = h.actions_[i](args, w, r);
    if (std::holds_alternative<Next>(res)) continue;
    if (std::holds_alternative<Done>(res)) return;
    if (auto* rep = std::get_if<Reply>(&res)) return write(std::move(*rep));
    return write(answerFailure(h, r, std::get<Failure>(res)));
  }
  // Reached when every action, the last one included, returned Next.
  write(Reply::New(500).WithHelp("action chain broken"));
}

void Register(const std::shared_ptr<API>& api, Mux* mux) {
  Mux& m = mux ? *mux : DefaultMux();
  std::vector<std::string> patterns;
  const std::string& ep = api->Endpoint();
  // The size check leaves a bare "/?" as it is, since cutting it would give an empty base.
  if (ep.size() > 2 && ep.compare(ep.size() - 2, 2, "/?") == 0) {
    // "/x/?" serves both "/x" and "/x/".
    std::string base = ep.substr(0, ep.size() - 2);
    patterns = {base, base + "/"};
  } else {
    patterns = {ep};
  }
  for (const auto& p : patterns) {
    // The route's counters are found here, once; a request only adds to them.
    metrics::RouteStats* stats = metrics::ForRoute(p);
    // The captured shared pointer keeps the API alive for as long as the mux holds the route.
    m.Handle(p, [api, stats](ResponseWriter& w, Request& r) {
      if (!metrics::Enabled()) return api->ServeHTTP(w, r);
      const auto start = std::chrono::steady_clock::now();
      try {
        api->ServeHTTP(w, r);
      } catch (...) {
        // An exception that escapes ServeHTTP is counted as a 500 and then passed on unchanged.
        stats->Observe(r.method, 500, std::chrono::steady_clock::now() - start);
        throw;
      }
      stats->Observe(r.method, w.Status() ? w.Status() : 200, std::chrono::steady_clock::now() - start);
    });
    // The server asks by request path, which only exact patterns answer for: a subtree pattern also serves
    // paths below it, whose handlers are not known here.
    m.SetInline(p, api->Inline() && p.back() != '/');
    std::lock_guard lock(gRegistryMu);
    gRegistry.emplace_back(p, api);
  }
}

// Looks only at the default mux; routes registered on another one are not consulted.
bool RunsInline(std::string_view path) { return DefaultMux().InlineFor(path); }

// Returns a copy sorted by pattern, so callers can walk it without the lock; the APIs in it are
// shared, not copied.
std::vector<std::pair<std::string, std::shared_ptr<API>>> Registry() {
  std::lock_guard lock(gRegistryMu);
  auto out = gRegistry;
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void SetFailureReportHook(FailureReportHook hook) {
  std::lock_guard lock(gHookMu);
  // An empty hook brings back the stderr output. A report already under way finishes with the hook
  // it copied.
  gFailureHook = std::move(hook);
}

}  // namespace zep
