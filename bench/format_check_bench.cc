// What the format check adds to a log source's start: checking the first 1000 lines of a
// replayed log and the last 1000 of a followed one, against the nginx combined format and
// the Apache guess, on the standard 1,000,000-line logs.
//
// Logs come from /tmp/doz-bench (bash /work/shared/bench/gen-data.sh), or from the
// directory in the environment variable DOZ_BENCH_DATA.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "logs/formats/format_check.h"
#include "logs/formats/nginx_format.h"

namespace {

const std::string kCombined(doz::logs::kNginxCombinedFormat);

std::string dataFile(const char* name) {
  const char* env = std::getenv("DOZ_BENCH_DATA");
  return std::string(env ? env : "/tmp/doz-bench") + "/" + name;
}

void check(benchmark::State& state, const char* file, doz::logs::LogLayout layout, bool tail) {
  doz::logs::FormatCheckOptions options;
  options.tail = tail;
  const std::string path = dataFile(file);
  for (auto _ : state) {
    auto report = doz::logs::checkFormat(path, layout, options);
    if (!report) {
      state.SkipWithError(report.message().c_str());
      return;
    }
    if (report->lines != options.max_lines) state.SkipWithError("fewer lines than expected");
    benchmark::DoNotOptimize(report->matched);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * options.max_lines));
}

void BM_NginxHead(benchmark::State& s) {
  check(s, "nginx-combined.log", {doz::logs::LogLayout::Kind::Nginx, kCombined}, false);
}
void BM_NginxTail(benchmark::State& s) {
  check(s, "nginx-combined.log", {doz::logs::LogLayout::Kind::Nginx, kCombined}, true);
}
void BM_ApacheHead(benchmark::State& s) {
  check(s, "apache-combined.log", {doz::logs::LogLayout::Kind::Apache, {}}, false);
}
void BM_ApacheTail(benchmark::State& s) {
  check(s, "apache-combined.log", {doz::logs::LogLayout::Kind::Apache, {}}, true);
}
BENCHMARK(BM_NginxHead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NginxTail)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApacheHead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApacheTail)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
