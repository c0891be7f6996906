// Records per second through the log-service path: document, echo (to /dev/null) and one
// HTTPS POST per record over a kept connection to a local python3 https endpoint. The
// endpoint itself (single-process python) bounds the figure.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "delivery/delivery_options.h"
#include "delivery/log_service.h"
#include "delivery/log_service_test_server.h"
#include "util/clock.h"

namespace {

using doz::delivery::LogService;

doz::record::Request sampleRecord() {
  doz::record::Request r;
  r.Url = "/products/42?ref=home&utm_source=news";
  r.CreatedAt = 1700000000123456789;
  r.Method = "GET";
  r.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36";
  r.Source = "192.0.2.7";
  r.Host = "shop.example.org";
  r.Protocol = "HTTP/1.1";
  r.Accept = "text/html,application/xhtml+xml";
  r.AcceptEncoding = "gzip, deflate, br";
  r.AcceptLanguage = "en-US,en;q=0.9";
  r.Cookie = "session=abc";
  return r;
}

void BM_LogDocument(benchmark::State& state) {
  const doz::record::Request r = sampleRecord();
  for (auto _ : state) benchmark::DoNotOptimize(doz::delivery::logDocument(r, false));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogDocument);

void BM_LogServiceToLocalHttps(benchmark::State& state) {
  doz::test::HttpsEndpoint endpoint("DNS:localhost,IP:127.0.0.1", 200, /*report=*/false);
  if (!endpoint.started()) {
    state.SkipWithError("cannot start the https endpoint");
    return;
  }
  doz::settings::Config config;
  config.AccessWatchKey = "bench-key";
  config.LogServiceURL = endpoint.url();
  config.LogServiceCA = endpoint.certificate();
  std::FILE* devnull = std::fopen("/dev/null", "w");
  auto created = LogService::create(doz::delivery::logServiceOptionsOf(config),
                                    doz::util::realClock(), devnull);
  if (!created) {
    state.SkipWithError(created.message().c_str());
    std::fclose(devnull);
    return;
  }
  const doz::record::Request r = sampleRecord();
  for (auto _ : state) created.value()->writeLogToWatch(r);
  state.SetItemsProcessed(state.iterations());
  created.value().reset();
  std::fclose(devnull);
}
BENCHMARK(BM_LogServiceToLocalHttps)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
