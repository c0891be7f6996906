// Records per second through the RPC path (offer -> RChan -> asynchronous unary calls) to a
// local gRPC server that answers at once. A full queue makes the producer yield and offer
// again, so the figure is the sustained delivery rate, not the rate of drops.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <thread>

#include "delivery/rpc_client.h"
#include "delivery/rpc_test_server.h"

namespace {

using doz::delivery::VexRPC;

doz::record::Request sampleRecord(int i) {
  doz::record::Request r;
  r.Url = "/products/" + std::to_string(i) + "?ref=home&utm_source=news";
  r.IpSrc = "192.0.2.7";
  r.IpDst = "198.51.100.1";
  r.PortSrc = 51234;
  r.PortDst = 443;
  r.TcpSeq = 123456789;
  r.CreatedAt = 1700000000123456789;
  r.Method = "GET";
  r.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36";
  r.Source = "192.0.2.7";
  r.Host = "shop.example.org";
  r.Protocol = "HTTP/1.1";
  r.Accept = "text/html,application/xhtml+xml";
  r.AcceptEncoding = "gzip, deflate, br";
  r.AcceptLanguage = "en-US,en;q=0.9";
  return r;
}

// CPU time of the whole process (client, server and gRPC threads), in seconds.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long maxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_RpcDeliverToLocalServer(benchmark::State& state) {
  doz::test::VexServer server(doz::test::VexServer::Mode::AnswerOK, /*keep_bodies=*/false);
  auto created = VexRPC::NewVexRPC(
      server.address(), {.max_calls_in_flight = static_cast<size_t>(state.range(1))});
  if (!created) {
    state.SkipWithError(created.message().c_str());
    return;
  }
  VexRPC& client = *created.value();
  const int batch = static_cast<int>(state.range(0));
  const double cpu_start = processCpuSeconds();
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      doz::record::Request r = sampleRecord(i);
      while (!client.offer(doz::record::Request(r))) std::this_thread::yield();
    }
    if (!client.drain(30'000'000'000)) state.SkipWithError("drain timed out");
  }
  state.SetItemsProcessed(state.iterations() * batch);
  // Load-independent: records per second of CPU spent by the client and the server together.
  state.counters["records_per_cpu_second"] =
      static_cast<double>(state.iterations() * batch) / (processCpuSeconds() - cpu_start);
  const auto stats = client.stats();
  state.counters["delivered"] = static_cast<double>(stats.delivered);
  state.counters["failed"] = static_cast<double>(stats.failed);
  state.counters["server_calls"] = static_cast<double>(server.calls());
  state.counters["max_rss_MiB"] = static_cast<double>(maxRssKiB()) / 1024.0;
}
// Arguments: records per iteration, calls in flight at most.
BENCHMARK(BM_RpcDeliverToLocalServer)
    ->Args({20000, 16})
    ->Args({20000, 64})
    ->Args({20000, 128})
    ->Args({20000, doz::delivery::VexRPCOptions::kMaxCallsInFlight})
    ->Args({20000, 1024})
    ->UseRealTime()->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

// The cost of the queue alone: offers into RChan while nothing drains it faster than the
// producer fills it (most offers beyond the capacity are dropped).
void BM_RpcOfferNoWait(benchmark::State& state) {
  auto created = VexRPC::NewVexRPC("127.0.0.1:1");
  if (!created) {
    state.SkipWithError(created.message().c_str());
    return;
  }
  VexRPC& client = *created.value();
  const doz::record::Request r = sampleRecord(1);
  uint64_t accepted = 0;
  for (auto _ : state) accepted += client.offer(doz::record::Request(r)) ? 1 : 0;
  state.SetItemsProcessed(state.iterations());
  state.counters["accepted"] = static_cast<double>(accepted);
}
BENCHMARK(BM_RpcOfferNoWait);

}  // namespace

BENCHMARK_MAIN();
