/*
 * Gathers counters, request statistics per route and samples from callbacks in one process-wide
 * registry, and renders them in the Prometheus text format. Observe touches only atomics, so
 * requests do not wait for the registry's lock. Render copies the pointers and callbacks under
 * that lock and reads the numbers after releasing it, so a page may mix values from slightly
 * different moments.
 */
#include "zep/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace zep::metrics {
namespace {

// Never destroyed: counters at namespace scope of other files register during static initialisation, in no
// fixed order, and may be read while the process exits.
struct Registry {
  // Guards the containers below, not the numbers inside the counters and route statistics, which
  // are atomics.
  std::mutex mu;
  std::vector<const Counter*> counters;
  std::deque<RouteStats> routes;  // stable addresses
  std::map<std::string, RouteStats*, std::less<>> byRoute;
  // Ordered by id, so collectors run in the order they were added.
  std::map<int, Collector> collectors;
  int nextId = 1;
};
Registry& registry() {
  // Built on first use, so the first counter to register finds it ready whichever file is
  // initialised first.
  static auto* r = new Registry;
  return *r;
}

// Index 0 stays blank because key 0 marks a free slot in RouteStats: with methods starting at 1,
// no real key is 0, even for code 0. kOther must remain the index of the last entry.
constexpr const char* kMethods[] = {"", "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "other"};
constexpr std::uint32_t kOther = 8;

// The match is exact, so "get" counts as "other". Unknown methods share that one index, which
// keeps invented names from adding series.
std::uint32_t methodIndex(std::string_view m) {
  for (std::uint32_t i = 1; i < kOther; ++i) {
    if (m == kMethods[i]) return i;
  }
  return kOther;
}

void appendNumber(std::string& out, double v) {
  char buf[40];
  // Whole numbers keep all their digits: 1234567890 is written as such, where "%.9g" would give
  // 1.23456789e+09. Below 1e15 a double still holds every integer exactly, and the text fits the
  // buffer.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.9g", v);
  }
  out += buf;
}

void appendHead(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  // Help text escapes backslash and line feed only.
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

// Label values stand between double quotes, so the quote is escaped here as well, unlike in help
// text.
void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

Counter::Counter(const char* name, const char* help) : name_(name), help_(help) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.counters.push_back(this);
}

// Slots are searched from the front and a taken slot never changes its key, so a pair has one slot
// at most. When all slots belong to other pairs, the request goes to overflow_ and the route's
// total still adds up.
void RouteStats::Observe(std::string_view method, int code, std::chrono::nanoseconds spent) {
  // Method in the high bits, code in the low 16: GET with 404 is 1 << 16 | 404 = 65940. The clamp
  // keeps a negative or huge code from spilling into the method.
  const std::uint32_t key = methodIndex(method) << 16 | static_cast<std::uint32_t>(std::clamp(code, 0, 999));
  bool counted = false;
  for (auto& p : pairs_) {
    std::uint32_t k = p.key.load(std::memory_order_relaxed);
    if (k == 0) {
      // A free slot: take it, unless another thread just took it (for this pair or another).
      if (p.key.compare_exchange_strong(k, key, std::memory_order_relaxed) || k == key) {
        p.count.fetch_add(1, std::memory_order_relaxed);
        counted = true;
        break;
      }
      // The failed exchange has loaded the winner's key into k; it is another pair's, so the
      // search goes on.
      continue;
    }
    if (k == key) {
      p.count.fetch_add(1, std::memory_order_relaxed);
      counted = true;
      break;
    }
  }
  if (!counted) overflow_.fetch_add(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(spent).count();
  // Finds the first bound not below the time; a time equal to a bound belongs to that bucket, as
  // "le" demands. Past the last bound, b is the index of the +Inf bucket.
  std::size_t b = 0;
  while (b < std::size(kLatencyBuckets) && seconds > kLatencyBuckets[b]) ++b;
  buckets_[b].fetch_add(1, std::memory_order_relaxed);
  // Whole microseconds: 1999 ns add 1. A negative time adds 0, since the unsigned cast would
  // otherwise turn it into a huge sum.
  sumMicros_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, spent.count() / 1000)),
                       std::memory_order_relaxed);
}

// Gives the same statistics for the same route each time. The pointer may be kept for the life of
// the process, as routes are never erased.
RouteStats* ForRoute(const std::string& route) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.byRoute.find(route); it != r.byRoute.end()) return it->second;
  RouteStats* s = &r.routes.emplace_back(route);
  r.byRoute.emplace(route, s);
  return s;
}

void SetEnabled(bool on) { gEnabled.store(on, std::memory_order_relaxed); }

int AddCollector(Collector c) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Ids only go up, so an id from a removed collector does not come to mean a later one.
  int id = r.nextId++;
  r.collectors.emplace(id, std::move(c));
  return id;
}

void RemoveCollector(int id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.collectors.erase(id);
}

std::string Render() {
  auto& r = registry();
  std::vector<const Counter*> counters;
  std::vector<Collector> collectors;
  std::vector<const RouteStats*> routes;
  {
    std::lock_guard lock(r.mu);
    counters = r.counters;
    for (const auto& [id, c] : r.collectors) collectors.push_back(c);
    // Taken from the map rather than the deque, so routes come out sorted by name.
    for (const auto& [name, s] : r.byRoute) routes.push_back(s);
  }
  // Collectors run without the registry's lock: they take their owners' locks.
  std::vector<Sample> samples;
  for (const auto& c : collectors) c(samples);

  struct Line {
    std::string name, help, type;
    double value;
    std::string labels;
  };
  std::vector<Line> lines;
  for (const Counter* c : counters) lines.push_back({c->Name(), c->Help(), "counter", static_cast<double>(c->Value()), {}});
  for (auto& s : samples) lines.push_back({std::move(s.name), std::move(s.help), s.type, s.value, std::move(s.labels)});
  // Puts equal names side by side, so each gets one head. Being stable, it leaves a counter ahead
  // of a sample with the same name and labels, and the loop below keeps the first.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return a.name != b.name ? a.name < b.name : a.labels < b.labels;
  });

  std::string out;
  out.reserve(4096 + routes.size() * 1024);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    const bool sameName = i > 0 && lines[i - 1].name == l.name;
    if (sameName && lines[i - 1].labels == l.labels) continue;  // a series is written once
    if (!sameName) appendHead(out, l.name, l.help, l.type);
    out += l.name;
    if (!l.labels.empty()) {
      out += '{';
      out += l.labels;
      out += '}';
    }
    out += ' ';
    appendNumber(out, l.value);
    out += '\n';
  }

  if (routes.empty()) return out;
  appendHead(out, "http_requests_total", "Requests answered, by route, method and status code.", "counter");
  for (const RouteStats* s : routes) {
    for (const auto& p : s->pairs_) {
      const std::uint32_t key = p.key.load(std::memory_order_relaxed);
      const std::uint64_t n = p.count.load(std::memory_order_relaxed);
      // A slot can be seen after its key is set but before its first count is added.
      if (key == 0 || n == 0) continue;
      out += "http_requests_total{route=\"";
      AppendLabelValue(out, s->Route());
      out += "\",method=\"";
      // Undoes the packing: 65940 >> 16 is 1, "GET", and the low bits give 404.
      out += kMethods[std::min<std::uint32_t>(key >> 16, kOther)];
      out += "\",code=\"";
      out += std::to_string(key & 0xffff);
      out += "\"} ";
      out += std::to_string(n);
      out += '\n';
    }
    if (std::uint64_t n = s->overflow_.load(std::memory_order_relaxed)) {
      out += "http_requests_total{route=\"";
      AppendLabelValue(out, s->Route());
      out += "\",method=\"other\",code=\"0\"} " + std::to_string(n) + "\n";
    }
  }
  appendHead(out, "http_request_duration_seconds", "Time from the routed request to the end of its handler.",
             "histogram");
  for (const RouteStats* s : routes) {
    std::string label = "route=\"";
    AppendLabelValue(label, s->Route());
    label += '"';
    // Each stored bucket counts its own range, while the format wants running totals: 3, 2, 1 are
    // written as 3, 5, 6. The final total also serves as the count, so it equals the +Inf bucket
    // even while requests are being observed.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kBucketCount; ++b) {
      cumulative += s->Bucket(b);
      out += "http_request_duration_seconds_bucket{" + label + ",le=\"";
      if (b < std::size(kLatencyBuckets)) {
        appendNumber(out, kLatencyBuckets[b]);
      } else {
        out += "+Inf";
      }
      out += "\"} " + std::to_string(cumulative) + "\n";
    }
    out += "http_request_duration_seconds_sum{" + label + "} ";
    appendNumber(out, static_cast<double>(s->SumMicros()) / 1e6);
    out += "\nhttp_request_duration_seconds_count{" + label + "} " + std::to_string(cumulative) + "\n";
  }
  return out;
}

}  // namespace zep::metrics
