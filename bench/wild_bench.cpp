// The wildcard matcher against RE2::FullMatch of the equivalent regular expression, on the kind of request
// paths and user agents the API-log filters see. Each iteration matches every subject of the set once.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "wild/wild.h"

namespace {

struct Workload {
  const char* pattern;
  wild::Options options;
  const char* regex;  // the same language: '*' is "(?s).*", '?' is one character
  std::vector<std::string> subjects;
};

const Workload kPath = {
    "/api/*/device/*",
    wild::Extended,
    "(?s)/api/.*/device/.*",
    {"/api/v1/device/active", "/api/ui/device", "/api/ui/fw/device/list", "/api/fwupd", "/static/app.js",
     "/api/erp/clients/device/7/status/history"},
};

const Workload kAgent = {
    "*mozilla/5.0 (*) applewebkit/*",
    wild::Extended | wild::CaseInsensitive,
    "(?is).*mozilla/5\\.0 \\(.*\\) applewebkit/.*",
    {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36",
     "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile",
     "curl/8.5.0", "okhttp/4.12.0", "Dalvik/2.1.0 (Linux; U; Android 13; Pixel 7 Build/TQ3A.230901.001)"},
};

const Workload kAgentExact = {
    "*curl/*",
    wild::Extended,
    "(?s).*curl/.*",
    kAgent.subjects,
};

// Both sides must agree on every subject, or the comparison is meaningless.
bool agree(const Workload& w, const wild::Matcher& m, const RE2& re) {
  for (const auto& s : w.subjects)
    if (m.Match(s) != RE2::FullMatch(s, re)) return false;
  return true;
}

void runWild(benchmark::State& state, const Workload& w) {
  const wild::Matcher m = wild::Compile(w.pattern, w.options);
  const RE2 re(w.regex);
  if (!re.ok() || !agree(w, m, re)) {
    state.SkipWithError("wild and RE2 disagree");
    return;
  }
  for (auto _ : state)
    for (const auto& s : w.subjects) benchmark::DoNotOptimize(m.Match(s));
  state.SetItemsProcessed(state.iterations() * int64_t(w.subjects.size()));
}

void runRE2(benchmark::State& state, const Workload& w) {
  const RE2 re(w.regex);
  if (!re.ok()) {
    state.SkipWithError("bad regex");
    return;
  }
  for (auto _ : state)
    for (const auto& s : w.subjects) benchmark::DoNotOptimize(RE2::FullMatch(s, re));
  state.SetItemsProcessed(state.iterations() * int64_t(w.subjects.size()));
}

BENCHMARK_CAPTURE(runWild, path, kPath);
BENCHMARK_CAPTURE(runRE2, path, kPath);
BENCHMARK_CAPTURE(runWild, agent_fold, kAgent);
BENCHMARK_CAPTURE(runRE2, agent_fold, kAgent);
BENCHMARK_CAPTURE(runWild, agent, kAgentExact);
BENCHMARK_CAPTURE(runRE2, agent, kAgentExact);

}  // namespace

BENCHMARK_MAIN();
