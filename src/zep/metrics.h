// Process metrics in the Prometheus text exposition format (version 0.0.4).
//
// Modules count with plain relaxed atomics: a Counter is declared once at namespace scope and bumped where the
// event happens. Requests are counted per route by the router's wrapper, through a slot resolved when the route
// is registered, so the request path pays a few uncontended atomic additions and no lookup or lock. Values that
// already live elsewhere (pool sizes, queue lengths) are read by collectors when the page is asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zep::metrics {

// A monotonically growing count; registers itself under its name, which must be unique in the process. Lives
// as long as the process: declare it at namespace scope.
class Counter {
 public:
  Counter(const char* name, const char* help);
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Add(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return v_.load(std::memory_order_relaxed); }
  const char* Name() const { return name_; }
  const char* Help() const { return help_; }

 private:
  const char* name_;
  const char* help_;
  std::atomic<std::uint64_t> v_{0};
};

// Upper bounds of the latency buckets, in seconds (+Inf is implied).
inline constexpr double kLatencyBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
inline constexpr std::size_t kBucketCount = std::size(kLatencyBuckets) + 1;

// Requests of one route: counts by method and status code, and the latency histogram.
class RouteStats {
 public:
  explicit RouteStats(std::string route) : route_(std::move(route)) {}
  void Observe(std::string_view method, int code, std::chrono::nanoseconds spent);
  const std::string& Route() const { return route_; }

  // Distinct (method, code) pairs kept per route; further pairs are counted under code 0 of method "other".
  static constexpr int kPairs = 32;
  struct Pair {
    std::atomic<std::uint32_t> key{0};  // method index << 16 | code; 0: free
    std::atomic<std::uint64_t> count{0};
  };
  const Pair* Pairs() const { return pairs_; }
  std::uint64_t Bucket(std::size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  std::uint64_t SumMicros() const { return sumMicros_.load(std::memory_order_relaxed); }

 private:
  std::string route_;
  Pair pairs_[kPairs];
  std::atomic<std::uint64_t> buckets_[kBucketCount] = {};  // per bucket, not cumulative
  std::atomic<std::uint64_t> sumMicros_{0};
  std::atomic<std::uint64_t> overflow_{0};
  friend std::string Render();
};

// The slot of a route, made on first use and kept for the life of the process (the same route gives the same
// slot). Called at registration, never per request.
RouteStats* ForRoute(const std::string& route);

// Whether requests are observed; on by default, set during start-up only (the benchmark compares both).
void SetEnabled(bool on);
inline std::atomic<bool> gEnabled{true};
inline bool Enabled() { return gEnabled.load(std::memory_order_relaxed); }

// A value read when the page is made.
struct Sample {
  std::string name;
  std::string help;
  const char* type;  // "gauge" or "counter"
  double value;
  // Label pairs of one series of the name, as written between the braces: peer="ums". Series of one name
  // share its help and type.
  std::string labels;
};
using Collector = std::function<void(std::vector<Sample>& out)>;
// Adds a collector; the returned id removes it (for an owner that goes away before the process ends).
int AddCollector(Collector c);
void RemoveCollector(int id);

// Appends v as a label value between its double quotes: backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view v);

// The whole page: counters, collectors' samples, then the per-route request series.
std::string Render();
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace zep::metrics
