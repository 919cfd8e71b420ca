#include "peer.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "act/act.h"
#include "base/ascii.h"
#include "base/hex.h"
#include "base/json.h"

namespace devpeers {

using json = nlohmann::json;

namespace {

constexpr std::size_t kRecentLimit = 256;
constexpr int kPauseLimit = 120;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Envelope text as the family writes it: <, > and & never appear raw, so a reply is safe inside HTML.
std::string envelopeText(const json& j) {
  // Bytes that are no UTF-8 (a serial echoed back, say) become U+FFFD instead of failing the answer.
  std::string text = j.dump(4, ' ', false, json::error_handler_t::replace);
  std::string out = base::EscapeForScript(std::move(text), false);
  out += '\n';
  return out;
}

void writeEnvelope(Call& c, const json& envelope) {
  // The HTTP status stays 200 for failures too; the outcome travels in the envelope code, which is
  // kept in the Call so that the log line can show it.
  c.code = envelope["code"].get<int>();
  c.w.Header().Set("Content-Type", "application/json");
  c.w.Header().Set("X-Content-Type-Options", "nosniff");
  c.w.WriteHeader(200);
  c.w.Write(envelopeText(envelope));
}

int intValue(const Call& c, std::string_view name, int fallback) {
  std::string v = c.Get(name);
  if (v.empty()) return fallback;
  try {
    std::size_t used = 0;
    int n = std::stoi(v, &used);
    // Trailing characters make the value invalid, so "12x" is refused although stoi reads 12 from
    // it. Such values, and those out of range for int, reach the throw below, which Serve turns
    // into an envelope with code 500.
    if (used == v.size()) return n;
  } catch (const std::exception&) {
  }
  throw act::Error("invalid '" + std::string(name) + "': " + v);
}

}  // namespace

Call::Call(zep::ResponseWriter& writer, zep::Request& r)
    : w(writer), req(r), values(zep::ParseQuery(r.query)) {
  std::string type = base::ToLowerASCII(r.headers.Get("Content-Type"));
  if (startsWith(type, "application/x-www-form-urlencoded")) {
    for (auto& kv : zep::ParseQuery(r.body)) values.push_back(std::move(kv));
  }
}

std::string Call::Get(std::string_view name) const {
  for (const auto& [k, v] : values) {
    if (k == name) return v;
  }
  return {};
}

std::size_t Call::Count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(values.begin(), values.end(), [&](const auto& kv) { return kv.first == name; }));
}

bool IsSecretName(std::string_view name) {
  std::string n = base::ToLowerASCII(name);
  if (n == "t") return true;
  for (std::string_view part : {"token", "pass", "pwd", "secret", "key", "otp"}) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string MaskedValues(const Values& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += IsSecretName(k) ? "***" : v;
  }
  return out;
}

void Ok(Call& c, const json& data) {
  json env = {{"code", 200}, {"data", data}, {"service", "devpeers"}};
  writeEnvelope(c, env);
}

void Fail(Call& c, int code, std::string_view mesg) {
  json env = {{"code", code}, {"service", "devpeers"}};
  // An empty message leaves the "mesg" key out altogether.
  if (!mesg.empty()) env["mesg"] = std::string(mesg);
  writeEnvelope(c, env);
}

std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  act::Assert(RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) == 1,
              "RAND_bytes failed");
  return base::HexLower(raw);
}

void Pause(int seconds) {
  // Negative values wait not at all and 500 waits 120 seconds, so a mistyped delay cannot hold a
  // worker for long.
  std::this_thread::sleep_for(std::chrono::seconds(std::clamp(seconds, 0, kPauseLimit)));
}

Peer::Peer(std::string name) : name_(std::move(name)) {
  Route("GET", "/debug/stats", [this](Call& c) { debugStats(c); });
  Route("GET", "/debug/requests", [this](Call& c) { debugRequests(c); });
  Route("POST", "/debug/reset", [this](Call& c) { debugReset(c); });
  Route("POST", "/debug/fault", [this](Call& c) { debugFault(c); });
  Route("POST", "/debug/load", [this](Call& c) { debugLoad(c); });
  Route("GET", "/debug/sleep", [](Call& c) {
    int s = intValue(c, "s", 0);
    Pause(s);
    // The answer repeats the requested seconds, even where Pause waited for less.
    Ok(c, s);
  });
}

Peer::~Peer() = default;

void Peer::Route(const std::string& method, const std::string& path, Handler handler) {
  // Registering the same method and path again replaces the earlier handler.
  routes_[path][method] = std::move(handler);
}

void Peer::Bump(const std::string& counter, std::int64_t by) {
  std::lock_guard lock(mu_);
  counters_[counter] += by;
}

void Peer::Serve(zep::ResponseWriter& w, zep::Request& r) {
  auto start = std::chrono::steady_clock::now();
  Call c(w, r);
  bool debug = startsWith(r.path, "/debug/");
  if (!debug) record(c);
  try {
    // Skipping faults for /debug/ keeps /debug/reset reachable while a fault for "*" is armed.
    if (debug || !fault(c)) {
      auto path = routes_.find(r.path);
      if (path == routes_.end()) {
        zep::Error(w, "404 page not found", 404);
      } else if (auto h = path->second.find(r.method); h != path->second.end()) {
        h->second(c);
      } else {
        std::string allow;
        // The inner map is sorted by method, so a path with both lists "GET, POST".
        for (const auto& [m, _] : path->second) allow += (allow.empty() ? "" : ", ") + m;
        w.Header().Set("Allow", allow);
        zep::Error(w, "405 method not allowed", 405);
      }
    }
  } catch (const std::exception& e) {
    // A request the stand-in cannot make sense of still gets an envelope, as a peer of the family would send.
    if (w.Status() == 0) Fail(c, 500, e.what());
  }
  if (!quiet_) {
    log(c, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
}

void Peer::record(const Call& c) {
  Recorded rec{c.req.method, c.req.path, c.req.query, c.values, {}, c.req.body.size()};
  rec.headers.reserve(c.req.headers.Fields().size());
  for (const auto& [k, v] : c.req.headers.Fields()) rec.headers.emplace_back(base::ToLowerASCII(k), v);
  std::lock_guard lock(mu_);
  ++requests_[c.req.method + " " + c.req.path];
  recent_.push_back(std::move(rec));
  if (recent_.size() > kRecentLimit) recent_.pop_front();
}

bool Peer::AnswersAtOnce(const zep::Request& r) const {
  return faultCount_.load(std::memory_order_relaxed) == 0 && r.path != "/debug/sleep" && !MayWait(r);
}

bool Peer::fault(Call& c) {
  Fault f;
  {
    std::lock_guard lock(mu_);
    // The fault armed earliest wins, so an early "*" hides a later one for a specific path until
    // it is used up.
    auto it = std::find_if(faults_.begin(), faults_.end(),
                           [&](const Fault& x) { return x.path == "*" || x.path == c.req.path; });
    if (it == faults_.end()) return false;
    f = *it;
    // A fault with times 2 drops to 1 on the first match and is erased on the second. With times 0
    // the first test fails, so it stays until a reset.
    if (it->times > 0 && --it->times == 0) {
      faults_.erase(it);
      faultCount_ = faults_.size();
    }
  }
  // The wait works on the copy, after the lock is released; sleeping under mu_ would stall
  // recording and the debug endpoints for every other request.
  Pause(f.sleep);
  if (f.status != 0) {
    zep::Error(c.w, std::string(zep::StatusText(f.status)), f.status);
    return true;
  }
  if (f.code != 0) {
    Fail(c, f.code, f.mesg);
    return true;
  }
  return false;  // a pure delay: the peer answers as usual
}

void Peer::log(const Call& c, double millis) const {
  std::string line = "devpeers " + name_ + ": " + c.req.remoteAddr + " " + c.req.method + " " + c.req.path;
  if (!c.values.empty()) line += " [" + MaskedValues(c.values) + "]";
  line += " -> " + std::to_string(c.w.Status());
  if (c.code != 0) line += " code " + std::to_string(c.code);
  char tail[32];
  std::snprintf(tail, sizeof tail, " %.1fms\n", millis);
  line += tail;
  // The whole line goes out in one call, so lines from concurrent workers do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void Peer::debugStats(Call& c) {
  json out;
  {
    std::lock_guard lock(mu_);
    out = counters_;
    // Set after the counters, so a counter named "requests" would be overwritten by this table.
    out["requests"] = requests_;
  }
  Ok(c, out);
}

void Peer::debugRequests(Call& c) {
  json out = json::array();
  std::string path = c.Get("path");
  {
    std::lock_guard lock(mu_);
    for (const auto& rec : recent_) {
      if (!path.empty() && rec.path != path) continue;
      json headers = json::object();
      // A header sent more than once shows only its last value here. Query and form values are
      // listed as pairs instead, which keeps their order and their duplicates.
      for (const auto& [k, v] : rec.headers) headers[k] = v;
      json query = json::array();
      for (const auto& kv : zep::ParseQuery(rec.query)) query.push_back({kv.first, kv.second});
      json values = json::array();
      for (const auto& kv : rec.values) values.push_back({kv.first, kv.second});
      out.push_back({{"method", rec.method},
                     {"path", rec.path},
                     {"query", std::move(query)},
                     {"values", std::move(values)},
                     {"headers", std::move(headers)},
                     {"body_size", rec.bodySize}});
    }
  }
  Ok(c, out);
}

void Peer::debugReset(Call& c) {
  {
    std::lock_guard lock(mu_);
    requests_.clear();
    counters_.clear();
    recent_.clear();
    faults_.clear();
    faultCount_ = 0;
  }
  // Called after mu_ is released, because a peer's Reset may take its own lock. Login in the
  // user-management peer holds that lock while Bump takes mu_, so nesting them the other way here
  // could deadlock.
  Reset();
  Ok(c, nullptr);
}

void Peer::debugFault(Call& c) {
  Fault f;
  f.path = c.Get("path");
  if (f.path.empty()) return Fail(c, 400, "missing 'path'");
  f.status = intValue(c, "status", 0);
  f.code = intValue(c, "code", 0);
  f.mesg = c.Get("mesg");
  f.sleep = intValue(c, "sleep", 0);
  f.times = intValue(c, "times", 0);
  if (f.status != 0 && (f.status < 100 || f.status > 599)) return Fail(c, 400, "invalid 'status'");
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
  faultCount_ = faults_.size();
  // Answers with the number of faults now armed, read while the lock is still held.
  Ok(c, faults_.size());
}

void Peer::debugLoad(Call& c) {
  json section;
  try {
    section = json::parse(c.req.body);
  } catch (const json::exception& e) {
    return Fail(c, 400, e.what());
  }
  try {
    // Load can also throw standard exceptions, for example from a number conversion, so the wider
    // catch answers these with code 400 too instead of leaving them to Serve, which would send
    // 500.
    Load(section);
  } catch (const std::exception& e) {
    return Fail(c, 400, e.what());
  }
  Ok(c, nullptr);
}

}  // namespace devpeers
