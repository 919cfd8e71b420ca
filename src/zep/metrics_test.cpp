/*
 * Checks the metrics page from the outside: the tests record requests, counter steps and collector
 * samples, then read the text of Render() back through parse() and compare single series. Routes,
 * counters and collectors belong to the whole process, so the tests use names of their own and
 * remove the collectors they add. Label escaping is also tested directly on AppendLabelValue.
 */
#include "zep/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace zep::metrics {
namespace {

using namespace std::chrono_literals;

// The help text holds a real line feed on purpose: a test below expects it as backslash and n in
// the HELP line, since a raw one would split that line in two.
zep::metrics::Counter gTestCounter("metrics_test_events_total", "Events of the metrics test.\nSecond line.");

// Every sample line of the page, "name{labels}" -> value; fails the test on a line that does not parse.
std::map<std::string, double> parse(const std::string& page) {
  std::map<std::string, double> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') {
      EXPECT_TRUE(line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) << line;
      continue;
    }
    // Label values may contain spaces, so the value is what follows the last one.
    auto sp = line.rfind(' ');
    EXPECT_NE(sp, std::string::npos) << line;
    // EXPECT_NE records the failure and goes on, so the line has to be left out here; npos + 1
    // wraps to 0 and std::stod would get the whole line.
    if (sp == std::string::npos) continue;
    std::string key = line.substr(0, sp);
    EXPECT_FALSE(out.count(key)) << "sample written twice: " << key;
    out[key] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// Threads that meet a new (method, code) pair at the same moment must not give it two slots.
TEST(Metrics, ConcurrentObservationsCountEveryRequestOnce) {
  RouteStats* s = ForRoute("/metrics-test/concurrent");
  EXPECT_EQ(ForRoute("/metrics-test/concurrent"), s);
  constexpr int kThreads = 4, kEach = 30000;
  const std::pair<const char*, int> kinds[] = {{"GET", 200}, {"GET", 404}, {"POST", 200}, {"BREW", 500}};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The threads start at different kinds, but each takes every kind 7500 times, which makes
        // 30000 per kind. i % 3 gives 500 µs to 10000 requests of a thread, 40000 of 120000 in
        // all.
        const auto& [m, c] = kinds[(i + t) % 4];
        s->Observe(m, c, std::chrono::microseconds(i % 3 == 0 ? 500 : 30000));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto page = parse(Render());
  const std::string r = "route=\"/metrics-test/concurrent\"";
  for (const auto& [m, c] : kinds) {
    std::string method = std::string(m) == "BREW" ? "other" : m;
    std::string key = "http_requests_total{" + r + ",method=\"" + method + "\",code=\"" + std::to_string(c) + "\"}";
    // page[key] turns a missing series into 0, which then fails the comparison.
    EXPECT_EQ(page[key], kThreads * kEach / 4) << key;
  }
  const double total = kThreads * kEach;
  EXPECT_EQ(page["http_request_duration_seconds_count{" + r + "}"], total);
  EXPECT_EQ(page["http_request_duration_seconds_bucket{" + r + ",le=\"+Inf\"}"], total);
  // A third took 0.5 ms, the rest 30 ms: the buckets are cumulative.
  EXPECT_EQ(page["http_request_duration_seconds_bucket{" + r + ",le=\"0.001\"}"], total / 3);
  EXPECT_EQ(page["http_request_duration_seconds_bucket{" + r + ",le=\"0.025\"}"], total / 3);
  EXPECT_EQ(page["http_request_duration_seconds_bucket{" + r + ",le=\"0.05\"}"], total);
  // 40000 * 0.0005 s + 80000 * 0.03 s = 20 + 2400 = 2420 s.
  EXPECT_NEAR(page["http_request_duration_seconds_sum{" + r + "}"], total / 3 * 0.0005 + total * 2 / 3 * 0.03, 0.01);
}

TEST(Metrics, PairsBeyondTheSlotsAreStillCounted) {
  RouteStats* s = ForRoute("/metrics-test/many-codes");
  // Codes 200 to 239 make 40 distinct pairs for 32 slots, so 8 requests must end up together under
  // "other" with code 0.
  for (int code = 200; code < 200 + RouteStats::kPairs + 8; ++code) s->Observe("GET", code, 1ms);
  auto page = parse(Render());
  double sum = 0;
  for (const auto& [key, v] : page) {
    if (key.rfind("http_requests_total{route=\"/metrics-test/many-codes\"", 0) == 0) sum += v;
  }
  EXPECT_EQ(sum, RouteStats::kPairs + 8);
  EXPECT_EQ((page["http_requests_total{route=\"/metrics-test/many-codes\",method=\"other\",code=\"0\"}"]), 8);
}

TEST(Metrics, CountersCollectorsAndEscaping) {
  gTestCounter.Add(3);
  int id = AddCollector([](std::vector<Sample>& out) { out.push_back({"metrics_test_level", "A level.", "gauge", 2.5}); });
  ForRoute("/odd\"route\\")->Observe("GET", 200, 1ms);
  std::string text = Render();
  auto page = parse(text);
  EXPECT_EQ(page["metrics_test_events_total"], 3);
  EXPECT_EQ(page["metrics_test_level"], 2.5);
  EXPECT_EQ((page["http_requests_total{route=\"/odd\\\"route\\\\\",method=\"GET\",code=\"200\"}"]), 1);
  EXPECT_NE(text.find("# HELP metrics_test_events_total Events of the metrics test.\\nSecond line.\n"
                      "# TYPE metrics_test_events_total counter\n"),
            std::string::npos);
  RemoveCollector(id);
  EXPECT_EQ(Render().find("metrics_test_level"), std::string::npos);
}

TEST(Metrics, SeriesOfOneNameShareOneHead) {
  int id = AddCollector([](std::vector<Sample>& out) {
    // Handed over with b before a; the page must list a first.
    out.push_back({"metrics_test_calls", "Calls.", "counter", 2, "peer=\"b\""});
    out.push_back({"metrics_test_calls", "Calls.", "counter", 1, "peer=\"a\""});
  });
  std::string text = Render();
  // Removed before the assertions, because ASSERT_NE leaves the test at once and the collector
  // would stay on later pages.
  RemoveCollector(id);
  auto page = parse(text);
  EXPECT_EQ(page["metrics_test_calls{peer=\"a\"}"], 1);
  EXPECT_EQ(page["metrics_test_calls{peer=\"b\"}"], 2);
  const std::string head = "# HELP metrics_test_calls Calls.\n# TYPE metrics_test_calls counter\n";
  const auto at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(head, at + 1), std::string::npos) << "the head is written once";
  EXPECT_EQ(text.substr(at + head.size()).rfind("metrics_test_calls{peer=\"a\"} 1\nmetrics_test_calls{peer=\"b\"} 2\n", 0), 0u);
}

// Only backslash, double quote and line feed are escaped; other bytes, UTF-8 included, go in as they are.
TEST(Metrics, LabelValueEscapesOnlyWhatThePageFormatNames) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain 1.2.3", "plain 1.2.3"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"two\nlines", "two\\nlines"},
      {"tab\tand\rcr", "tab\tand\rcr"},
      {"\xC3\xA9\\\n\"", "\xC3\xA9\\\\\\n\\\""},
  };
  for (const auto& c : cases) {
    std::string out = "x=\"";
    // The value is appended, so the opening part already in out must survive.
    AppendLabelValue(out, c.in);
    EXPECT_EQ(out, "x=\"" + std::string(c.out)) << c.in;
  }
}

}  // namespace
}  // namespace zep::metrics
