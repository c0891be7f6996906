// processHTTP on a typical browser request head (about 400 bytes) and on a short curl head,
// plus the address text form and forwarded-for attribution that the packet path adds.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "net/address.h"
#include "net/ip_checker.h"
#include "net/source_address.h"
#include "protocol/http/process_http.h"

namespace {

const std::string kBrowserHead =
    "GET /catalog/item/42?ref=home&utm_source=newsletter HTTP/1.1\r\n"
    "Host: shop.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: https://shop.example.com/\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=8f14e45fceea167a5a36dedd4bea2543\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

const std::string kCurlHead =
    "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n\r\n";

void run(benchmark::State& state, const std::string& head) {
  const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(head.data()),
                                         head.size());
  for (auto _ : state) {
    doz::record::Request request;
    request.IpSrc = "192.0.2.10";
    benchmark::DoNotOptimize(doz::http::processHTTP(request, payload).isOk());
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}

void BM_ProcessHTTPBrowserHead(benchmark::State& state) { run(state, kBrowserHead); }
BENCHMARK(BM_ProcessHTTPBrowserHead);

void BM_ProcessHTTPCurlHead(benchmark::State& state) { run(state, kCurlHead); }
BENCHMARK(BM_ProcessHTTPCurlHead);

void BM_AddressTextIPv6(benchmark::State& state) {
  const std::array<uint8_t, 16> raw = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (auto _ : state) benchmark::DoNotOptimize(doz::net::addressText(raw));
}
BENCHMARK(BM_AddressTextIPv6);

void BM_AttributeSourceList(benchmark::State& state) {
  const doz::net::IP checker = doz::net::IP::NewIP();
  for (auto _ : state) {
    std::string source = "192.0.2.10";
    doz::net::attributeSource(checker, true, {"192.0.2.10", "203.0.113.7, 10.0.0.1, 10.0.0.2", ""},
                              source);
    benchmark::DoNotOptimize(source);
  }
}
BENCHMARK(BM_AttributeSourceList);

}  // namespace

BENCHMARK_MAIN();
