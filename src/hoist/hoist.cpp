#include "hoist/hoist.h"

#include <limits.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "act/act.h"
#include "base/hex.h"
#include "base/path.h"
#include "base/text.h"
#include "hoist/internal/chunks.h"
#include "hoist/internal/merge.h"
#include "zep/args.h"
#include "zep/form.h"
#include "zep/metrics.h"

namespace hoist {

using namespace internal;
using Values = zep::RawValues;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxMemory = 8192;  // multipart text kept in memory, as with file parts
constexpr int kPollTimes = 600;
constexpr auto kPollEvery = std::chrono::milliseconds(100);
// Polls between two asks for a merge whose guard another process holds.
constexpr int kRetakeEvery = 10;
constexpr std::int64_t kRateIdle = 600;  // seconds before an idle rate entry goes
constexpr auto kRateSweep = std::chrono::seconds(60);

zep::metrics::Counter gUploadBytes("upload_bytes_total", "Bytes of upload chunks received and kept.");

// ---- request arguments

struct UploadArgs {
  std::string token;
  std::string name;
  std::int64_t cnt = 1;
  std::int64_t idx = 1;
  std::int64_t size = 0;
  std::string md5;
  bool hasFile = false;
};

// Raised on the way through a request; it becomes the answer.
Outcome refuse(int code, std::string reason) { return Outcome::Refused(code, std::move(reason)); }

// A body the readers cannot make sense of: answered with the reader's own text, which names nothing of the
// server.
Outcome malformed(std::string text) { return Outcome::Failed(Outcome::Failure::Malformed, {}, std::move(text)); }

void cookies(const zep::Headers& h, Values& out) {
  for (const auto& line : h.Values("Cookie")) zep::ParseCookies(line, zep::CookieRule::Loose, out);
}

// Replaces the whole list of values for a key and does not append, so the source applied last wins
// outright.
void overlay(Values& into, const Values& from) {
  for (const auto& [k, v] : from) into[k] = v;
}

const std::string* first(const Values& v, const std::string& key) {
  auto it = v.find(key);
  return it == v.end() || it->second.empty() ? nullptr : &it->second.front();
}

std::int64_t intArg(const Values& v, const char* key, std::int64_t def) {
  const std::string* s = first(v, key);
  if (!s) return def;
  std::string err;
  auto n = zep::ParseInt(*s, 10, 64, &err);
  if (!n) {
    if (err.starts_with("strconv.ParseInt")) err.replace(0, 16, "strconv.Atoi");
    throw Outcome::Refused(400, "not a valid integer", OJson{{"key", key}, {"val", *s}, {"err", err}});
  }
  return *n;
}

bool postsBody(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

std::string hostOf(const std::string& remote) {
  // Bracketed hosts contain colons themselves, so they are cut at the bracket: "[h]:5000" gives
  // "h". Others are cut at the last colon: "host:5000" gives "host".
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    return close == std::string::npos ? remote : remote.substr(1, close - 1);
  }
  auto colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

// The numbers, the digest and the name, once every source of arguments is known.
void readArgs(const Values& v, const Config& cfg, UploadArgs& a) {
  a.cnt = intArg(v, "cnt", 1);
  a.idx = intArg(v, "idx", 1);
  a.size = intArg(v, "size", 0);
  if (a.cnt < 1) throw refuse(400, zep::Sprintf("'cnt' must be positive, given '%d'", {a.cnt}));
  if (a.idx < 1) throw refuse(400, zep::Sprintf("'idx' must be positive, given '%d'", {a.idx}));
  // A chunk beyond the count would never be merged nor cleared.
  if (a.idx > a.cnt) throw refuse(400, zep::Sprintf("'idx' must not exceed 'cnt', given '%d'", {a.idx}));
  if (a.size < 0) throw refuse(400, zep::Sprintf("'size' must not be negative, given '%d'", {a.size}));
  if (const std::string* m = first(v, "md5")) a.md5 = base::ToLower(*m);
  if (cfg.Check && a.md5.empty()) throw refuse(400, "missing 'md5'");
  if (!PlainName(a.name)) throw refuse(400, zep::Sprintf("'name' must be a plain file name, given %q", {a.name}));
  // The longest file name made from it is the chunk's; the file system takes NAME_MAX bytes.
  const std::size_t longest = ChunkName(a.name, a.idx, a.cnt).size();
  if (longest > NAME_MAX) {
    const std::size_t most = NAME_MAX - (longest - a.name.size());
    throw refuse(400, zep::Sprintf("'name' is too long: %d bytes, at most %d can be stored as chunk %d of %d",
                                   {a.name.size(), most, a.idx, a.cnt}));
  }
}

// ---- rate control

class RateCtl {
 public:
  explicit RateCtl(int conns) : conns_(conns) {}
  // Counts a request in if the key has a free slot. With conns_ 2, the first two calls raise the
  // count to 1 and 2, and a third is refused and leaves it at 2. A refused request must not call
  // Give.
  bool Take(const std::string& token) {
    std::lock_guard lock(mu_);
    auto& e = table_[token];
    const int c = e.count;
    if (c < conns_) e.count = c + 1;
    e.last = now();
    return c < conns_;
  }
  void Give(const std::string& token) {
    std::lock_guard lock(mu_);
    auto it = table_.find(token);
    // The entry may be gone already, since Sweep drops it by age.
    if (it == table_.end()) return;
    if (it->second.count >= 2) {
      --it->second.count;
    } else {
      // The last slot given back removes the entry, so the table does not keep every key ever
      // seen.
      table_.erase(it);
    }
  }
  void Sweep() {
    std::lock_guard lock(mu_);
    const std::int64_t t = now();
    std::erase_if(table_, [t](const auto& kv) { return t - kv.second.last > kRateIdle; });
  }

 private:
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  struct Entry {
    int count = 0;
    std::int64_t last = 0;
  };
  const int conns_;
  std::mutex mu_;
  std::map<std::string, Entry> table_;
};

// An empty TMPDIR is treated like an unset one.
std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace

bool PlainName(const std::string& name) {
  return base::IsPathComponent(name);
}

std::string Reply::Error() const { return zep::Sprintf("HTTP/%d %s", {Code, Mesg}); }

std::string Reply::Encode() const {
  OJson j = OJson::object();
  if (!Data.is_null()) j["data"] = Data;
  j["mesg"] = Mesg;
  j["code"] = Code;
  // Messages can quote client input that is not valid UTF-8; the replace handler substitutes such
  // bytes where the default would throw. The ordered JSON type keeps data, mesg, code in this
  // order.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace internal {

// The protocol's answer for an outcome: the one place its codes and texts are made.
Reply Encode(const Outcome& o) {
  Reply rep;
  switch (o.kind) {
    case Outcome::Kind::Awaiting:
      rep.Code = 100;
      rep.Mesg = "awaiting next chunk";
      rep.Data = std::to_string(o.next);
      break;
    case Outcome::Kind::Done:
      rep.Code = 200;
      rep.Mesg = "file uploaded successfully";
      rep.Data = "";
      break;
    case Outcome::Kind::Refused:
      rep.Code = o.code;
      rep.Mesg = o.reason;
      rep.Data = o.data;
      break;
    case Outcome::Kind::Failed:
      rep.Code = 500;
      switch (o.failure) {
        case Outcome::Failure::Merge:
          rep.Mesg = "internal server error";
          rep.Data = "merge failed";
          break;
        case Outcome::Failure::Receive:
          rep.Mesg = "internal server error";
          rep.Data = "";
          break;
        case Outcome::Failure::Malformed:
          rep.Mesg = o.reason;
          break;
        case Outcome::Failure::Stopped:
          rep.Mesg = "upload stopped";
          break;
        case Outcome::Failure::Internal:
          rep.Mesg = "internal server error";
          break;
      }
      break;
    case Outcome::Kind::Unavailable:
      rep.Code = 503;
      rep.Data = "the service is stopping";
      break;
    case Outcome::Kind::TimedOut:
      rep.Code = 504;
      rep.Data = "file processing timeout";
      break;
  }
  return rep;
}

}  // namespace internal

// ---- the handler

struct Handler::Impl {
  explicit Impl(const Config& c) : cfg(c) {}
  const Config& cfg;
  LogFunc log;
  BeforeUploadFunc before;
  std::unique_ptr<RateCtl> rate;
  Merger merger;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::thread> sweepers;

  // Runs fn every period until the handler goes.
  void every(std::chrono::seconds period, std::function<void()> fn) {
    sweepers.emplace_back([this, period, fn = std::move(fn)] {
      std::unique_lock lock(mu);
      // False means the period ran out and fn is due; true means the handler is stopping and the
      // thread ends.
      while (!cv.wait_for(lock, period, [this] { return stopping; })) {
        // Released while fn runs, so a long sweep does not keep the destructor from setting the
        // flag.
        lock.unlock();
        try {
          fn();
        } catch (...) {
        }
        lock.lock();
      }
    });
  }

  void logf(const std::string& format, const std::vector<zep::Arg>& args) const {
    if (log) log(format, args);
  }

  struct Upload;
};

Handler::Handler(Config cfg) : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>(cfg_)) {}

Handler::~Handler() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under the mutex so that a sweeper between its test and its wait cannot miss the wake-up.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // The threads use the handler and its rate table, so they must have ended before the members are
  // destroyed.
  for (auto& t : impl_->sweepers) t.join();
}

std::shared_ptr<Handler> Handler::New(const Config* cfg) {
  Config c;
  if (cfg) {
    c = *cfg;
  } else {
    c.CORS = true;
    c.Limit = 1 << 20;
  }
  // A record without folders gets the temporary ones rather than the working directory.
  if (c.Queue.empty()) c.Queue = (fs::path(tempDir()) / "hoist" / "queue").string();
  if (c.Store.empty()) c.Store = (fs::path(tempDir()) / "hoist").string();
  MakeFolders(c.Queue);
  MakeFolders(c.Store);
  SweepIncoming(fs::path(c.Queue) / kIncoming, std::chrono::system_clock::now() - kIncomingKeep);
  std::shared_ptr<Handler> h(new Handler(std::move(c)));
  if (h->cfg_.Conns > 0) {
    h->impl_->rate = std::make_unique<RateCtl>(h->cfg_.Conns);
    RateCtl* rate = h->impl_->rate.get();
    h->impl_->every(kRateSweep, [rate] { rate->Sweep(); });
  }
  h->impl_->every(kIncomingKeep, [dir = fs::path(h->cfg_.Queue) / kIncoming] {
    SweepIncoming(dir, std::chrono::system_clock::now() - kIncomingKeep);
  });
  if (h->cfg_.QueueKeep > 0) {
    Handler* self = h.get();
    auto period = std::min<std::chrono::seconds>(std::chrono::hours(1), std::chrono::hours(h->cfg_.QueueKeep));
    h->impl_->every(period, [self] { self->SweepQueue(std::chrono::system_clock::now()); });
  }
  return h;
}

Handler& Handler::WithLogger(LogFunc log) {
  // Read without a lock while serving, so logger and hook belong in place before the first
  // request.
  impl_->log = std::move(log);
  return *this;
}

Handler& Handler::OnBeforeUpload(BeforeUploadFunc hook) {
  impl_->before = std::move(hook);
  return *this;
}

Handler& Handler::WithMergeGuard(MergeGuardFunc guard) {
  impl_->merger.Guard(std::move(guard));
  return *this;
}

zep::HandlerFunc Handler::AsHandler() {
  // Holds only a plain pointer, so the handler must outlive the returned function.
  return [this](zep::ResponseWriter& w, zep::Request& r) { ServeHTTP(w, r); };
}

int Handler::SweepQueue(std::chrono::system_clock::time_point now) {
  if (cfg_.QueueKeep <= 0) return 0;
  const auto keep = std::chrono::hours(cfg_.QueueKeep);
  std::unique_lock lock(QueueMutex());
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(cfg_.Queue, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2) || it->path().filename().string().starts_with('.')) continue;
    // The folder's own time moves when chunks come and go; a chunk being rewritten moves its own time.
    auto newest = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    for (fs::directory_iterator f(it->path(), e2), fend; !e2 && f != fend; f.increment(e2)) {
      std::error_code e3;
      auto t = fs::last_write_time(f->path(), e3);
      if (!e3 && t > newest) newest = t;
    }
    auto age = now - std::chrono::file_clock::to_sys(newest);
    if (age < keep) continue;
    fs::remove_all(it->path(), e2);
    if (!e2) {
      ++removed;
      impl_->logf("hoist: removed abandoned uploads in %s", {it->path().filename().string()});
    }
  }
  return removed;
}

std::string KeyFolder(const std::string& key) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  act::Assert(EVP_Digest(key.data(), key.size(), d, &n, EVP_sha256(), nullptr) == 1, "sha256 failed");
  return base::HexLower(d, n < 16 ? n : 16);
}

namespace {

struct Dirs {
  fs::path work, store;
};

// Waits for the merged file (which a concurrent request, or another process, may be producing). Under a guard,
// the merge is asked for again now and then while the chunks wait: when the process that held the guard died,
// its guard lapses and this request's merge takes over, so the request gets its answer rather than a timeout.
Outcome awaitFile(const Config& cfg, Merger& merger, const UploadArgs& a, const Dirs& d) {
  const fs::path target = d.store / (cfg.Verify ? ChunkName(a.name, 1, 1) : a.name);
  const fs::path firstChunk = d.work / ChunkName(a.name, 1, a.cnt);
  for (int i = 0; i < kPollTimes; ++i) {
    if (FileExists(target) || (cfg.Verify && FileExists(d.store / a.name))) {
      return cfg.Verify ? Outcome::Awaiting(0) : Outcome::Done();
    }
    if (i > 0 && i % kRetakeEvery == 0 && merger.Guarded() && FileExists(firstChunk)) {
      MergeJob job{d.store, d.work, a.name, cfg.Limit, cfg.Verify, a.cnt, {}};
      Outcome r = merger.Run(job);
      if (!r.Is(Outcome::Kind::Done)) return r;
      continue;  // merged here, or still held elsewhere: look again at once
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  return Outcome::TimedOut();
}

// Only a check with cnt 1, idx 1 and a digest compares; anything else counts as a match.
std::optional<bool> wholeFileMatches(const UploadArgs& a, const fs::path& f) {
  if (a.md5.empty() || a.cnt != 1 || a.idx != 1) return std::nullopt;
  return Md5File(f.string()) == a.md5;
}

Outcome check(const Config& cfg, Merger& merger, const UploadArgs& a, const Dirs& d) {
  ChunkScan s;
  {
    std::shared_lock lock(QueueMutex());
    s = ScanChunks(d.work, a.name, a.cnt);
  }
  if (s.present > 0) {
    if (s.firstMissing != 0) return Outcome::Awaiting(s.firstMissing);
    // Every chunk is there but no merge ran (the server stopped in between): merge now rather than
    // report success over chunks that were never joined.
    MergeJob job{d.store, d.work, a.name, cfg.Limit, cfg.Verify, a.cnt, {}};
    Outcome r = merger.Run(job);
    if (!r.Is(Outcome::Kind::Done)) return r;
    return awaitFile(cfg, merger, a, d);
  }
  const fs::path finished = d.store / a.name;
  if (FileExists(finished)) {
    if (wholeFileMatches(a, finished) == false) return refuse(400, "file md5 mismatch");
    return Outcome::Done();
  }
  if (!cfg.Verify) return refuse(404, "file not found");
  const fs::path pending = d.store / ChunkName(a.name, 1, 1);
  if (!FileExists(pending)) return refuse(404, "file not found");
  auto match = wholeFileMatches(a, pending);
  if (!match) return Outcome::Awaiting(0);
  if (!*match) {
    ::unlink(pending.c_str());
    return refuse(400, "file md5 mismatch");
  }
  if (::rename(pending.c_str(), finished.c_str()) != 0) RaiseErrno("rename", finished.string());
  return Outcome::Done();
}

void corsHeaders(zep::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Methods", "DELETE, POST, GET, OPTIONS");
  h.Set("Access-Control-Allow-Headers", "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
}

}  // namespace

// One request at the end point, as its body arrives. The uploader key is checked (and its rate-control slot
// taken) before any chunk content is read: at the start when the query carries it, else when the file part
// of a form begins, after the form's first fields.
struct Handler::Impl::Upload : zep::BodyReader {
  enum class Kind { Spec, Preflight, Multipart, Octet, Form };

  Upload(Impl& impl) : h(impl), cfg(impl.cfg), cap(cfg.Chunk) {}
  ~Upload() override {
    file.reset();
    if (slot) h.rate->Give(a.token);
  }

  bool Start(zep::Request& r) override {
    req = &r;
    for (auto& [k, v] : zep::ParseQuery(r.query)) query[k].push_back(std::move(v));
    if (query.count("spec")) {
      kind = Kind::Spec;
      return false;
    }
    if (cfg.CORS && r.method == "OPTIONS") {
      kind = Kind::Preflight;
      return false;
    }
    return guarded([&] { begin(r); });
  }

  bool Piece(std::string_view data) override {
    received += static_cast<std::int64_t>(data.size());
    return guarded([&] {
      switch (kind) {
        case Kind::Octet:
          if (cap.BodyOver(received)) return receiveFailed("read limit exceeded");
          file->Add(data);
          return;
        case Kind::Multipart: {
          if (cap.BodyOver(received)) throw refuse(413, "read limit exceeded");
          std::string err;
          if (!mp->Feed(data, err) && !err.empty()) throw malformed(err);
          return;
        }
        case Kind::Form:
          if (!formRead) return;  // not a body this request reads
          if (cap.FormOver(received)) {
            throw refuse(413, "read limit exceeded");
          }
          form.append(data);
          return;
        default:
          return;
      }
    });
  }

  void Finish(zep::ResponseWriter& w, zep::Request& r, End end) override {
    if (kind == Kind::Spec) {
      OJson spec{{"check", cfg.Check}, {"chunk", cfg.Chunk}, {"conns", cfg.Conns}, {"limit", cfg.Limit},
                 {"verify", cfg.Verify}};
      w.Header().Set("Content-Type", "application/json");
      w.Write(spec.dump() + "\n");
      return;
    }
    if (cfg.CORS) corsHeaders(w);
    if (kind == Kind::Preflight) {
      w.WriteHeader(200);
      return;
    }
    if (!result) {
      if (end == End::TooLarge) {
        result = refuse(413, "read limit exceeded");
      } else if (end == End::Stopped) {
        result = Outcome::Failed(Outcome::Failure::Stopped, "the body stopped before its end");
      } else {
        guarded([&] { complete(r); });
      }
    }
    // What the request holds goes before the answer does: a client that sends its next chunk as soon as it
    // reads this one's answer must find no leftover file and its rate-control slot free.
    file.reset();
    if (std::exchange(slot, false)) h.rate->Give(a.token);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(internal::Encode(*result).Encode());
  }

 private:
  // Runs a step; an outcome it raises, or any other failure, becomes the answer. True when it decided none.
  template <typename F>
  bool guarded(F&& step) {
    try {
      step();
    } catch (const Outcome& x) {
      result = x;
    } catch (...) {
      act::Error e = act::ToError(std::current_exception());
      // The text and the call trace name the service's files and functions: they go to the log only.
      std::string trace;
      for (const auto& line : e.trace().Lines()) trace += "\n- " + line;
      h.logf("hoist: request failed: %s%s", {e.message(), trace});
      result = Outcome::Failed(Outcome::Failure::Internal, e.message());
    }
    return !result;
  }

  // A failure while chunk content is received: logged, answered 500 with nothing else said.
  void receiveFailed(const std::string& cause) {
    h.logf("hoist: receiving %s failed: %v", {a.name, cause});
    result = Outcome::Failed(Outcome::Failure::Receive, cause);
  }

  void begin(zep::Request& r) {
    if (const std::string* t = first(query, "t")) a.token = *t;
    std::string err;
    auto mt = zep::ParseMediaType(r.headers.Get("Content-Type"), zep::MediaRule::Strict, err);
    if (!mt) throw refuse(400, err);
    if (mt->type == "multipart/form-data") {
      kind = Kind::Multipart;
      auto b = mt->params.find("boundary");
      if (!postsBody(r.method)) throw malformed("request Content-Type isn't multipart/form-data");
      if (b == mt->params.end() || b->second.empty()) throw malformed("no multipart boundary param in Content-Type");
      mp.emplace(
          b->second, zep::MultipartRule::Upload(kMaxMemory),
          [this](const std::string& field, const std::string& filename) {
            return fileBegins(field, filename);
          },
          [this](std::string_view data) {
            if (ours) file->Add(data);
            return true;
          });
      if (!a.token.empty()) authorize(r);
    } else if (mt->type == "application/octet-stream") {
      // Every argument is in the query: all is judged before the body is read.
      kind = Kind::Octet;
      Values v;
      cookies(r.headers, v);
      overlay(v, query);
      if (const std::string* n = first(v, "name")) a.name = *n;
      if (a.name.empty()) throw refuse(400, "missing 'name'");
      readArgs(v, cfg, a);
      authorize(r);
      a.hasFile = true;
      file = std::make_unique<ChunkFile>(fs::path(cfg.Queue) / kIncoming, !a.md5.empty());
    } else {
      kind = Kind::Form;
      formRead = postsBody(r.method) && mt->type == "application/x-www-form-urlencoded";
      if (!a.token.empty()) authorize(r);
    }
  }

  // The file part of a form: the key (from the query, else from the fields before it) is checked now, before
  // its content is read.
  bool fileBegins(const std::string& field, const std::string& filename) {
    ours = field == "file";
    if (!ours) return true;
    if (++fileParts > 1) throw refuse(400, "invalid multipart form (file header count not 1)");
    filename_ = filename;
    Values v = mp->values();
    overlay(v, query);
    if (!authorized) {
      if (const std::string* t = first(v, "t")) a.token = *t;
      const std::string* n = first(v, "name");
      a.name = n && !n->empty() ? *n : filename;
      authorize(*req);
    }
    file = std::make_unique<ChunkFile>(fs::path(cfg.Queue) / kIncoming, first(v, "md5") != nullptr);
    return true;
  }

  void authorize(const zep::Request& r) {
    if (authorized) return;
    if (h.before) {
      if (auto err = h.before(a.token, r)) throw refuse(403, *err);
    }
    if (a.token.empty()) a.token = base::Md5Hex(hostOf(r.remoteAddr) + ":" + a.name);
    // The key is kept as a folder name's source: one that is no plain name is no key of this service.
    if (!PlainName(a.token)) throw refuse(400, "invalid uploader key");
    if (h.rate) {
      if (!h.rate->Take(a.token)) throw refuse(429, "rate control: too many requests");
      slot = true;
    }
    authorized = true;
    // Folders are named by a digest of the key: the store may be served, the key is a credential.
    const std::string folder = KeyFolder(a.token);
    dirs = Dirs{fs::path(cfg.Queue) / folder, cfg.Iso ? fs::path(cfg.Store) / folder : fs::path(cfg.Store)};
  }

  void complete(zep::Request& r) {
    Values v;
    cookies(r.headers, v);
    std::string fileText;
    bool textFile = false;
    switch (kind) {
      case Kind::Multipart: {
        std::string err;
        if (!mp->Finish(err)) throw malformed(err);
        overlay(v, mp->values());
        overlay(v, query);
        if (fileParts == 0) throw refuse(400, "invalid multipart form (no matching file component)");
        if (const std::string* n = first(v, "name"); n && !n->empty()) {
          a.name = *n;
        } else {
          a.name = filename_;
        }
        a.hasFile = true;
        readArgs(v, cfg, a);
        break;
      }
      case Kind::Octet:
        break;
      default: {
        Values fv;
        std::string err;
        if (formRead && !zep::ParseURLEncoded(form, zep::FormRule::Upload(), fv, err)) throw malformed(err);
        form.clear();
        overlay(v, fv);
        overlay(v, query);
        if (const std::string* n = first(v, "name")) a.name = *n;
        if (a.name.empty()) throw refuse(400, "missing 'name'");
        if (const std::string* f = first(v, "file")) {
          a.hasFile = true;
          textFile = true;
          fileText = *f;
        }
        readArgs(v, cfg, a);
      }
    }
    authorize(r);
    // A folder of the store (where registered packages and firmware live) is no file to replace.
    if (IsFolder(dirs.store / a.name)) {
      throw refuse(400, zep::Sprintf("'name' %q is taken by a folder of the store", {a.name}));
    }
    if (textFile) {
      file = std::make_unique<ChunkFile>(fs::path(cfg.Queue) / kIncoming, !a.md5.empty());
      file->Add(fileText);
    }
    result = a.hasFile ? receiveFile() : receiveCheck();
  }

  Outcome receiveFile() {
    try {
      Outcome res = storeChunk();
      logMergeFailure(res);
      if (!res.Merged()) return res;
      res = awaitFile(cfg, h.merger, a, dirs);
      logMergeFailure(res);  // a merge taken over while waiting
      // A copy of a chunk that came in after its file was merged finds no work left: nothing to clear.
      clearIfDone(res);
      return res;
    } catch (...) {
      // Only this request's own content goes (its temporary file): chunks other requests delivered stay.
      receiveFailed(act::ToError(std::current_exception()).message());
      return *result;
    }
  }

  // Judges the received content, keeps it as the chunk, and merges when it was the last one missing.
  Outcome storeChunk() {
    ChunkFile& f = *file;
    f.Close();
    const std::int64_t written = f.Written();
    std::string judgement;
    if (a.size > 0 && a.size != written) {
      judgement = "size mismatch";
    } else if (!a.md5.empty()) {
      std::string actual = f.Digest();
      if (actual != a.md5) judgement = zep::Sprintf("md5 mismatch, given: %s, actual: %s", {a.md5, actual});
    }
    if (cap.ChunkOver(written)) {
      judgement = zep::Sprintf("chunk size %d exceeds limit %d", {written, cap.Chunk()});
    }
    if (!judgement.empty()) return refuse(400, judgement);
    {
      std::shared_lock lock(QueueMutex());
      MakeFolders(dirs.work);
      // A copy of the same chunk delivered at once replaces it whole: each was written to its own file.
      f.Keep(dirs.work / ChunkName(a.name, a.idx, a.cnt));
      gUploadBytes.Add(static_cast<std::uint64_t>(written));
      ChunkScan s = ScanChunks(dirs.work, a.name, a.cnt);
      if (s.bytes > cfg.Limit) return refuse(413, "file too large");
      if (s.firstMissing != 0) return Outcome::Awaiting(s.firstMissing);
    }
    MergeJob job{dirs.store, dirs.work, a.name, cfg.Limit, cfg.Verify, a.cnt, {}};
    Outcome r = h.merger.Run(job);
    if (cfg.Verify && r.Is(Outcome::Kind::Done)) return Outcome::Awaiting(0);
    return r;
  }

  // A finished upload's chunks leave its work folder (the sweep waits meanwhile).
  void clearIfDone(const Outcome& res) {
    if (!res.Is(Outcome::Kind::Done)) return;
    std::shared_lock lock(QueueMutex());
    RemoveChunks(dirs.work, a.name, a.cnt);
  }

  Outcome receiveCheck() {
    try {
      Outcome res = check(cfg, h.merger, a, dirs);
      logMergeFailure(res);
      clearIfDone(res);
      return res;
    } catch (...) {
      receiveFailed(act::ToError(std::current_exception()).message());
      return *result;
    }
  }

  // A failed merge's cause (paths, the system's text) goes to the log; the answer says only that it failed.
  void logMergeFailure(const Outcome& o) const {
    if (o.Is(Outcome::Kind::Failed) && o.failure == Outcome::Failure::Merge) {
      h.logf("hoist: merging %s failed: %v", {a.name, o.cause});
    }
  }

  Impl& h;
  const Config& cfg;
  const ChunkCap cap;
  zep::Request* req = nullptr;
  Values query;
  Kind kind = Kind::Form;
  std::optional<Outcome> result;
  UploadArgs a;
  bool authorized = false;
  bool slot = false;
  Dirs dirs;
  std::unique_ptr<ChunkFile> file;
  std::optional<zep::MultipartReader> mp;
  bool ours = false;  // the multipart part being read is the file
  int fileParts = 0;
  std::string filename_;
  bool formRead = false;
  std::string form;
  std::int64_t received = 0;
};

std::unique_ptr<zep::BodyReader> Handler::Reader() { return std::make_unique<Impl::Upload>(*impl_); }

void Handler::ServeHTTP(zep::ResponseWriter& w, zep::Request& r) {
  // The body is held already: it is read as one piece.
  Impl::Upload u(*impl_);
  zep::BodyReader::End end = zep::BodyReader::End::Stopped;
  if (u.Start(r)) end = r.body.empty() || u.Piece(r.body) ? zep::BodyReader::End::Complete : end;
  u.Finish(w, r, end);
}

bool Handler::StopMerges(std::chrono::milliseconds wait) { return impl_->merger.Stop(wait); }

}  // namespace hoist
