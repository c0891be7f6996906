// Decoding and extracting one typical AJP13 Forward Request.
#include <benchmark/benchmark.h>

#include "protocol/ajp13/ajp13.h"
#include "protocol/ajp13/packet_builder.h"
#include "protocol/ajp13/process_ajp13.h"

namespace {

std::vector<uint8_t> typicalPacket() {
  auto data = doz::ajp13::test::forwardRequest(2, "/catalog/item.jsp");
  data.u16(8)
      .coded(0x0B, "shop.example")
      .coded(0x0E, "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0")
      .coded(0x01, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8")
      .coded(0x03, "gzip, deflate, br")
      .coded(0x04, "en-US,en;q=0.5")
      .coded(0x06, "keep-alive")
      .coded(0x09, "JSESSIONID=0123456789ABCDEF0123456789ABCDEF")
      .named("X-Forwarded-For", "198.51.100.23");
  data.u8(0xFF);
  return data.packet();
}

void BM_ParseAndExtract(benchmark::State& state) {
  const auto packet = typicalPacket();
  for (auto _ : state) {
    doz::record::Request r;
    auto s = doz::ajp13::processAJP13(r, packet);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndExtract);

void BM_ParseOnly(benchmark::State& state) {
  const auto packet = typicalPacket();
  for (auto _ : state) {
    auto p = doz::ajp13::Parse(packet);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseOnly);

}  // namespace

BENCHMARK_MAIN();
