// The per-line work of the nginx sources on one core: matching a combined line by the direct
// scanner and by RE2, the whole conversion into a Request, and following a file that another
// process appends to as fast as it can.
//
// Lines come from /tmp/doz-bench/nginx-combined.log (bash /work/shared/bench/gen-data.sh),
// or from the environment variable DOZ_NGINX_BENCH_LOG.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "logs/file_follower.h"
#include "logs/formats/nginx_entry.h"
#include "logs/formats/nginx_format.h"
#include "support/temp_dir.h"

namespace {

const std::string kCombined(doz::logs::kNginxCombinedFormat);

std::string logPath() {
  const char* env = std::getenv("DOZ_NGINX_BENCH_LOG");
  return env ? env : "/tmp/doz-bench/nginx-combined.log";
}

const std::vector<std::string>& sampleLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    std::ifstream in(logPath());
    std::string line;
    while (out.size() < 100000 && std::getline(in, line)) out.push_back(line);
    if (out.empty()) {
      out.push_back(
          R"(192.0.2.7 - - [10/Oct/2000:13:55:36 -0700] "GET /index.html?q=1 HTTP/1.1" 200 612 )"
          R"("-" "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0")");
    }
    return out;
  }();
  return lines;
}

void BM_Match(benchmark::State& state, doz::logs::NginxMatcher matcher) {
  auto pattern = doz::logs::buildNginxPattern(kCombined);
  doz::logs::NginxFields fields(*pattern);
  const auto& lines = sampleLines();
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& line = lines[i];
    i = i + 1 == lines.size() ? 0 : i + 1;
    bytes += line.size();
    auto s = doz::logs::parseNginxLine(*pattern, line, fields, matcher);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_Match, scanner, doz::logs::NginxMatcher::Auto);
BENCHMARK_CAPTURE(BM_Match, re2, doz::logs::NginxMatcher::Regex);

// Match, address and time, request line and the filled record: everything before publish.
void BM_LineToRequest(benchmark::State& state) {
  auto pattern = doz::logs::buildNginxPattern(kCombined);
  doz::logs::NginxFields fields(*pattern);
  const auto& lines = sampleLines();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& line = lines[i];
    i = i + 1 == lines.size() ? 0 : i + 1;
    if (!doz::logs::parseNginxLine(*pattern, line, fields).isOk()) continue;
    auto at = doz::logs::nginxAddressAndTime(fields);
    if (!at) continue;
    doz::record::Request r;
    auto s = doz::logs::nginxRequestFromFields(fields, at->address, at->logged_unix_nanos, "", r);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LineToRequest);

// Following: a `cat` process appends the whole benchmark log to a followed file as fast as it
// can; the follower delivers every line and each is converted into a record. Reports lines
// per second of wall time and the CPU seconds this process spent per million lines.
void BM_FollowWhileAppending(benchmark::State& state) {
  auto pattern = doz::logs::buildNginxPattern(kCombined);
  doz::logs::NginxFields fields(*pattern);
  size_t total = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    doz::test::TempDir dir;
    const std::string path = dir.write("access.log", "");
    auto follower = doz::logs::FileFollower::open(path);
    if (!follower) {
      state.SkipWithError(follower.message().c_str());
      return;
    }
    size_t expected = 0;
    {
      std::ifstream in(logPath());
      std::string l;
      while (std::getline(in, l)) ++expected;
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    state.ResumeTiming();
    const pid_t writer = fork();
    if (writer == 0) {
      const std::string cmd = "cat '" + logPath() + "' >> '" + path + "'";
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    size_t n = 0;
    while (n < expected) {
      auto line = (*follower)->nextLine();
      if (!line || !line->has_value()) break;
      ++n;
      if (!doz::logs::parseNginxLine(*pattern, **line, fields).isOk()) continue;
      auto at = doz::logs::nginxAddressAndTime(fields);
      if (!at) continue;
      doz::record::Request r;
      auto s = doz::logs::nginxRequestFromFields(fields, at->address, at->logged_unix_nanos, "", r);
      benchmark::DoNotOptimize(s);
      benchmark::DoNotOptimize(r);
    }
    state.PauseTiming();
    waitpid(writer, nullptr, 0);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    cpu +=
        secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
    total += n;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["cpu_s_per_million"] = total ? cpu / (static_cast<double>(total) / 1e6) : 0;
}
BENCHMARK(BM_FollowWhileAppending)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
