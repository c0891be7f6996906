// Request-list replay without pacing, publishing to a local nats-server through nats.c:
// each record encoded with Request::Marshal on the queue subject, each drawn fingerprint
// as JSON on "fingerprints_vex" (the same work the application's NATS sink does).
//
// The list is DOZ_BENCH_REQUESTS (default /tmp/doz-bench/requests.txt); one iteration
// replays it kPasses times (the source ends when its copy of the list is removed).
#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "record/request.h"
#include "request_list/replay_file.h"
#include "settings/config.h"
#include "support/nats_server.h"
#include "support/source_harness.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/random.h"

namespace {

constexpr int kPasses = 20;

std::string listPath() {
  const char* p = std::getenv("DOZ_BENCH_REQUESTS");
  return p != nullptr ? p : "/tmp/doz-bench/requests.txt";
}

size_t countLines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

void BM_ReplayToNats(benchmark::State& state) {
  std::string source = listPath();
  if (!std::filesystem::exists(source)) {
    state.SkipWithError(("no request list at " + source).c_str());
    return;
  }
  std::string list = doz::test::readWholeFile(source);
  const size_t lines = countLines(list);
  doz::test::NatsServer server;
  natsConnection* conn = nullptr;
  if (!server.ready() || natsConnection_ConnectTo(&conn, server.url().c_str()) != NATS_OK) {
    state.SkipWithError("nats-server not available");
    return;
  }
  doz::test::TempDir dir;
  doz::settings::Config config;
  std::atomic<uint64_t> count{0};
  uint64_t fingerprints = 0;
  uint64_t records = 0;

  for (auto _ : state) {
    config.RequestsFile = dir.write("requests.txt", list);
    size_t published = 0;
    doz::test::CallbackContext ctx{
        config,
        [&](doz::record::Request&& r) {
          auto bytes = r.Marshal();
          natsConnection_Publish(conn, config.NatsQueue.c_str(), bytes->data(),
                                 static_cast<int>(bytes->size()));
          if (++published == lines * kPasses) ::unlink(config.RequestsFile.c_str());
        },
        [&](std::string_view subject, std::string_view json) -> doz::util::Status {
          ++fingerprints;
          std::string s(subject);
          natsConnection_Publish(conn, s.c_str(), json.data(), static_cast<int>(json.size()));
          return {};
        },
        count,
        doz::util::realClock(),
        doz::util::processRandom()};
    auto status = doz::request_list::replayFile(ctx);
    benchmark::DoNotOptimize(status);
    natsConnection_Flush(conn);
    records += published;
  }
  natsConnection_Destroy(conn);
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.counters["fingerprints/record"] =
      records > 0 ? static_cast<double>(fingerprints) / static_cast<double>(records) : 0;
}
BENCHMARK(BM_ReplayToNats)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The source alone: records are encoded and dropped, fingerprints dropped.
void BM_ReplayEncodeOnly(benchmark::State& state) {
  std::string source = listPath();
  if (!std::filesystem::exists(source)) {
    state.SkipWithError(("no request list at " + source).c_str());
    return;
  }
  std::string list = doz::test::readWholeFile(source);
  const size_t lines = countLines(list);
  doz::test::TempDir dir;
  doz::settings::Config config;
  std::atomic<uint64_t> count{0};
  uint64_t records = 0;
  for (auto _ : state) {
    config.RequestsFile = dir.write("requests.txt", list);
    size_t published = 0;
    doz::test::CallbackContext ctx{
        config,
        [&](doz::record::Request&& r) {
          auto bytes = r.Marshal();
          benchmark::DoNotOptimize(bytes);
          if (++published == lines * kPasses) ::unlink(config.RequestsFile.c_str());
        },
        [&](std::string_view, std::string_view json) -> doz::util::Status {
          benchmark::DoNotOptimize(json.data());
          return {};
        },
        count,
        doz::util::realClock(),
        doz::util::processRandom()};
    auto status = doz::request_list::replayFile(ctx);
    benchmark::DoNotOptimize(status);
    records += published;
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReplayEncodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
