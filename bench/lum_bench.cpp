// Records written through lum to a file, against writing the same bytes with stdio: buffered only (the
// fastest a file can be written; lum also collects records and writes them in large pieces, at most a
// short delay late) and flushed per record (one write per record, as lum once did).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "lum/lum.h"

namespace fs = std::filesystem;

namespace {

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "lum_bench_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The block lum writes for the benchmark's record.
std::string sampleBlock() {
  lum::LogItem item;
  item.When = std::chrono::system_clock::now();
  item.Mesg = "fetching";
  item.Attr = lum::WithAttrs("count", 3, "ver", "1.2.0").attrs;
  std::string block;
  item.Format(block);
  return block;
}

void BM_LumLog(benchmark::State& state) {
  BenchDir dir;
  auto handler = std::make_shared<lum::FileHandler>(dir.path().string(), std::int64_t{1} << 40, 2);
  auto previous = lum::SetHandler(handler);
  for (auto _ : state) lum::Log("fetching", "count", 3, "ver", "1.2.0");
  lum::SetHandler(previous);
  handler->Close();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sampleBlock().size()));
}

void BM_LumLogMixed(benchmark::State& state) {
  BenchDir dir;
  auto handler = std::make_shared<lum::FileHandler>(dir.path().string(), std::int64_t{1} << 40, 2);
  auto previous = lum::SetHandler(handler);
  auto logger = lum::NewLogger(lum::WithBaseName("fwmgr"));
  const std::string sn = "B1A20240001";
  for (auto _ : state) {
    logger("no version for {{sn}}", "sn", sn, "model", 17, "took", std::chrono::microseconds(1530), "ok",
           false, "rate", 0.25);
  }
  lum::SetHandler(previous);
  handler->Close();
}

void fwriteRecords(benchmark::State& state, bool flush) {
  BenchDir dir;
  std::FILE* f = std::fopen((dir.path() / "log").c_str(), "a");
  const std::string block = sampleBlock();
  for (auto _ : state) {
    std::fwrite(block.data(), 1, block.size(), f);
    if (flush) std::fflush(f);
  }
  std::fclose(f);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}

void BM_Fwrite(benchmark::State& state) {
  fwriteRecords(state, false);
}
void BM_FwriteFlushEach(benchmark::State& state) {
  fwriteRecords(state, true);
}

}  // namespace

BENCHMARK(BM_LumLog);
BENCHMARK(BM_LumLogMixed);
BENCHMARK(BM_Fwrite);
BENCHMARK(BM_FwriteFlushEach);

BENCHMARK_MAIN();
