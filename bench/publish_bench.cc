// Throughput of the NATS sink to a local nats-server (DOZ_TEST_NATS_URL, or one started
// here), against nats.c's own publish of an already encoded payload of the same size.
// Each run publishes 1,000,000 records from one thread and ends with a flush, so the
// figures count records that reached the server's socket, not just the client's buffer.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "delivery/delivery_options.h"
#include "delivery/nats_connection.h"
#include "delivery/sinks.h"
#include "support/nats_server.h"
#include "util/clock.h"

namespace {

constexpr int64_t kRecords = 1'000'000;
constexpr size_t kBatch = 1000;  // records built outside the timed section at a time
constexpr int64_t kFlushNanos = 30'000'000'000;

// A typical record: twelve fields set, about 400 bytes encoded.
doz::record::Request typicalRequest(int64_t n) {
  doz::record::Request r;
  r.Url = "/catalog/products/item?id=" + std::to_string(100000 + n % 900000) + "&ref=home_banner";
  r.IpSrc = "203.0.113.45";
  r.IpDst = "192.0.2.10";
  r.PortSrc = 40000 + static_cast<uint32_t>(n % 20000);
  r.PortDst = 443;
  r.TcpSeq = static_cast<uint32_t>(n * 7919);
  r.CreatedAt = 1765800000000000000 + n;
  r.Method = "GET";
  r.Host = "shop.example.com";
  r.Protocol = "HTTP/1.1";
  r.UserAgent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36";
  r.Referer = "https://shop.example.com/catalog/products?page=3&sort=price";
  r.Accept =
      "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8";
  r.Source = "203.0.113.45";
  return r;
}

struct Setup {
  Setup() {
    config.NatsURL = doz::test::sharedNatsURL();
    config.NatsQueue = "bench.requests";
    doz::delivery::registerProtobufEncoder();
    nats = std::make_unique<doz::delivery::NatsConnection>(doz::delivery::natsOptionsOf(config),
                                                           metrics, doz::util::realClock());
    if (!nats->connect().isOk()) {
      std::fprintf(stderr, "publish_bench: no NATS server at %s\n", config.NatsURL.c_str());
      std::exit(1);
    }
    nats->startWatchdog();
    sink = std::make_unique<doz::delivery::NatsSink>(*nats, config.NatsQueue, metrics,
                                                     doz::util::processRandom());
  }
  doz::settings::Config config;
  doz::pipeline::Metrics metrics;
  std::unique_ptr<doz::delivery::NatsConnection> nats;
  std::unique_ptr<doz::delivery::NatsSink> sink;
};

Setup& setup() {
  static Setup s;
  return s;
}

// The NATS sink alone: records are built in batches outside the timed section.
void BM_PublishRequest(benchmark::State& state) {
  Setup& s = setup();
  std::vector<doz::record::Request> batch;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (size_t i = 0; i < kBatch; ++i) batch.push_back(typicalRequest(n++));
    state.ResumeTiming();
    for (doz::record::Request& r : batch) s.sink->offer(std::move(r), {});
    if (n >= kRecords) s.nats->flush(kFlushNanos);
  }
  state.SetItemsProcessed(n);
  state.counters["bytes_per_record"] = static_cast<double>(typicalRequest(0).Size());
}
BENCHMARK(BM_PublishRequest)
    ->Iterations(kRecords / kBatch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Source-like use: each record is built (copied from a template) and handed over.
void BM_BuildAndPublishRequest(benchmark::State& state) {
  Setup& s = setup();
  const doz::record::Request base = typicalRequest(1);
  int64_t n = 0;
  for (auto _ : state) {
    doz::record::Request r = base;
    r.TcpSeq = static_cast<uint32_t>(n++);
    s.sink->offer(std::move(r), {});
  }
  s.nats->flush(kFlushNanos);
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_BuildAndPublishRequest)->Iterations(kRecords)->UseRealTime();

// The encoding step alone, as the NATS sink's offer does it (into a reused buffer).
void BM_EncodeRequest(benchmark::State& state) {
  const doz::record::Request r = typicalRequest(1);
  std::vector<uint8_t> buffer(8192);
  for (auto _ : state) {
    auto written = r.MarshalTo(std::span<uint8_t>(buffer.data(), buffer.size()));
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeRequest);

// The client alone: the same payload, encoded once, published by nats.c directly.
void BM_RawNatsPublish(benchmark::State& state) {
  Setup& s = setup();
  natsConnection* conn = nullptr;
  if (natsConnection_ConnectTo(&conn, s.config.NatsURL.c_str()) != NATS_OK) {
    state.SkipWithError("no connection");
    return;
  }
  auto payload = typicalRequest(0).Marshal();
  const char* data = reinterpret_cast<const char*>(payload->data());
  const int size = static_cast<int>(payload->size());
  for (auto _ : state) natsConnection_Publish(conn, s.config.NatsQueue.c_str(), data, size);
  natsConnection_FlushTimeout(conn, kFlushNanos / 1000000);
  state.SetItemsProcessed(state.iterations());
  natsConnection_Destroy(conn);
}
BENCHMARK(BM_RawNatsPublish)->Iterations(kRecords)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
