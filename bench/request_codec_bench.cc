// The hand-written Request codec against libprotobuf's generated data::Request, on a
// typical live-capture record (16 fields, about 440 bytes encoded).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "record/request.h"
#include "request.pb.h"

namespace {

doz::record::Request typicalRecord() {
  doz::record::Request r;
  r.Url = "/catalog/products/12345/reviews?page=2&sort=newest";
  r.IpSrc = "203.0.113.77";
  r.IpDst = "192.0.2.10";
  r.PortSrc = 52814;
  r.PortDst = 80;
  r.TcpSeq = 3735928559u;
  r.CreatedAt = 1765800000123456789;
  r.Method = "GET";
  r.Host = "shop.example.com";
  r.Protocol = "HTTP/1.1";
  r.UserAgent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36";
  r.Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  r.AcceptEncoding = "gzip, deflate, br";
  r.AcceptLanguage = "en-US,en;q=0.9,de;q=0.8";
  r.Cookie = "session=8f14e45fceea167a5a36dedd4bea2543; cart=3";
  r.Source = "203.0.113.77";
  return r;
}

data::Request typicalProto() {
  data::Request p;
  auto bytes = typicalRecord().Marshal();
  p.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()));
  return p;
}

void BM_Ours_SizeMarshal(benchmark::State& state) {
  const auto r = typicalRecord();
  for (auto _ : state) {
    auto out = r.Marshal();  // Size() and one allocation of that size
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(std::to_string(r.Size()) + " bytes");
}
BENCHMARK(BM_Ours_SizeMarshal);

void BM_Libprotobuf_SerializeToString(benchmark::State& state) {
  const auto p = typicalProto();
  for (auto _ : state) {
    std::string out;
    p.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Libprotobuf_SerializeToString);

void BM_Ours_SizeMarshalTo(benchmark::State& state) {
  const auto r = typicalRecord();
  std::vector<uint8_t> buffer(4096);
  for (auto _ : state) {
    auto n = r.MarshalTo(buffer);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Ours_SizeMarshalTo);

void BM_Libprotobuf_ByteSizeSerializeToArray(benchmark::State& state) {
  const auto p = typicalProto();
  std::vector<uint8_t> buffer(4096);
  for (auto _ : state) {
    size_t n = p.ByteSizeLong();
    bool ok = p.SerializeToArray(buffer.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Libprotobuf_ByteSizeSerializeToArray);

void BM_Ours_Unmarshal(benchmark::State& state) {
  const auto bytes = *typicalRecord().Marshal();
  for (auto _ : state) {
    doz::record::Request r;  // a fresh record per message, as a receiver decodes
    auto st = r.Unmarshal(bytes);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Ours_Unmarshal);

void BM_Libprotobuf_ParseFromString(benchmark::State& state) {
  const auto bytes = *typicalRecord().Marshal();
  const std::string wire(bytes.begin(), bytes.end());
  for (auto _ : state) {
    data::Request p;
    bool ok = p.ParseFromString(wire);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Libprotobuf_ParseFromString);

void BM_Ours_ResetUnmarshal(benchmark::State& state) {
  const auto bytes = *typicalRecord().Marshal();
  doz::record::Request r;
  for (auto _ : state) {
    // Merging into a reused record keeps the string capacity; Reset would release it.
    auto st = r.Unmarshal(bytes);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Ours_ResetUnmarshal);

void BM_Libprotobuf_ClearParse(benchmark::State& state) {
  const auto bytes = *typicalRecord().Marshal();
  const std::string wire(bytes.begin(), bytes.end());
  data::Request p;
  for (auto _ : state) {
    bool ok = p.ParseFromString(wire);  // ParseFromString clears first, keeping capacity
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Libprotobuf_ClearParse);

}  // namespace

BENCHMARK_MAIN();
