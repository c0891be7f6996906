// The capture packet path over the frames of the standard savefile
// (DOZ_BENCH_PCAP, default /tmp/doz-bench/http.pcap; see /work/shared/bench/README.md).
//
// BM_PacketPath: one core, frames already in memory; per frame: decode, the counter, the
//   record's network fields, HTTP extraction, Source, and the protobuf encoding
//   (Request::Marshal). NATS is excluded. Log lines (one per HTTP response segment) are
//   formatted but not written.
// BM_WholeProcess: pcapFileCapture (libpcap reading the file, the reader, the 1000-packet
//   queue, the worker pool) to publishRequest on a local nats-server (DOZ_BENCH_NATS_URL,
//   or one started here), ending with a flush. Log lines go to standard error. With
//   --metrics-address=HOST:PORT the run's counters are served there as the program serves
//   them with -metrics-address, so A/B runs show what the endpoint (and its scrapers) cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_file.h"
#include "capture/frame_decoder.h"
#include "capture/live_capture.h"
#include "capture/packet_path.h"
#include "delivery/delivery_options.h"
#include "delivery/nats_connection.h"
#include "delivery/sinks.h"
#include "metrics_endpoint/metrics_server.h"
#include "net/ip_checker.h"
#include "support/nats_server.h"
#include "support/source_harness.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/random.h"

namespace {

// Set from --metrics-address=HOST:PORT, which main takes out of the arguments.
std::string& metricsAddress() {
  static std::string address;
  return address;
}

std::string pcapPath() {
  const char* env = std::getenv("DOZ_BENCH_PCAP");
  return env ? env : "/tmp/doz-bench/http.pcap";
}

struct Frame {
  int64_t created_at;
  std::vector<uint8_t> bytes;
};

struct Savefile {
  uint32_t link = 0;
  std::vector<Frame> frames;
};

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// Reads a little-endian microsecond savefile into memory (the standard input is one).
const Savefile& savefile() {
  static const Savefile file = [] {
    Savefile f;
    std::ifstream in(pcapPath(), std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    if (data.size() < 24 || le32(data.data()) != 0xA1B2C3D4) {
      std::fprintf(stderr, "packet_path_bench: %s is not a little-endian savefile\n",
                   pcapPath().c_str());
      std::exit(1);
    }
    f.link = le32(data.data() + 20);
    size_t at = 24;
    while (at + 16 <= data.size()) {
      const uint8_t* h = data.data() + at;
      const size_t caplen = le32(h + 8);
      if (at + 16 + caplen > data.size()) break;
      f.frames.push_back({int64_t{le32(h)} * 1000000000 + int64_t{le32(h + 4)} * 1000,
                          std::vector<uint8_t>(h + 16, h + 16 + caplen)});
      at += 16 + caplen;
    }
    return f;
  }();
  return file;
}

// The number of frames, read from the record headers only.
size_t countFrames() {
  std::ifstream in(pcapPath(), std::ios::binary);
  uint8_t header[24];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  size_t frames = 0;
  uint8_t record[16];
  while (in.read(reinterpret_cast<char*>(record), sizeof record)) {
    in.seekg(le32(record + 8), std::ios::cur);
    if (!in) break;
    ++frames;
  }
  return frames;
}

size_t frameCount() {
  static const size_t count = countFrames();
  return count;
}

void BM_PacketPath(benchmark::State& state) {
  const Savefile& file = savefile();
  doz::util::setLogSinkForTesting([](std::string_view) {});
  doz::settings::Config config;
  const doz::net::IP checker = doz::net::IP::NewIP();
  size_t encoded_bytes = 0;
  size_t records = 0;
  const std::function<void(doz::record::Request &&)> publish = [&](doz::record::Request&& r) {
    auto wire = r.Marshal();
    if (wire) encoded_bytes += wire->size();
    ++records;
  };
  std::atomic<uint64_t> count{0};
  const doz::test::CallbackContext ctx{
      config, publish, {}, count, doz::util::realClock(), doz::util::processRandom()};
  const doz::capture::PacketEnv env{ctx, checker};
  int64_t frames = 0;
  for (auto _ : state) {
    for (const Frame& f : file.frames) {
      doz::capture::processPacket(env, doz::capture::decodeFrame(file.link, f.bytes), f.created_at);
    }
    frames += static_cast<int64_t>(file.frames.size());
  }
  doz::util::setLogSinkForTesting({});
  state.SetItemsProcessed(frames);
  state.counters["records_per_pass"] =
      static_cast<double>(records) / static_cast<double>(state.iterations());
  state.counters["frames_per_pass"] = static_cast<double>(file.frames.size());
  benchmark::DoNotOptimize(encoded_bytes);
}
BENCHMARK(BM_PacketPath)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Decoding alone, for comparison.
void BM_DecodeOnly(benchmark::State& state) {
  const Savefile& file = savefile();
  int64_t frames = 0;
  size_t payload = 0;
  for (auto _ : state) {
    for (const Frame& f : file.frames) {
      payload += doz::capture::decodeFrame(file.link, f.bytes).payload.size();
    }
    frames += static_cast<int64_t>(file.frames.size());
  }
  benchmark::DoNotOptimize(payload);
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

void BM_WholeProcess(benchmark::State& state) {
  static doz::settings::Config config;
  static doz::pipeline::Metrics metrics;
  static std::unique_ptr<doz::delivery::NatsConnection> nats;
  static std::unique_ptr<doz::pipeline::Sink> sink;
  static std::unique_ptr<doz::metrics_endpoint::MetricsServer> server;
  static const bool ready = [] {
    const char* url = std::getenv("DOZ_BENCH_NATS_URL");
    config.NatsURL = url ? url : doz::test::sharedNatsURL();
    config.NatsQueue = "bench.requests";
    config.Filter = "tcp or (vlan and tcp)";  // savefile VLAN tags are inline
    doz::delivery::registerProtobufEncoder();
    nats = std::make_unique<doz::delivery::NatsConnection>(doz::delivery::natsOptionsOf(config),
                                                           metrics, doz::util::realClock());
    if (!nats->connect().isOk()) return false;
    nats->startWatchdog();
    auto made = doz::delivery::makeSink(config, *nats, metrics, doz::util::processRandom(),
                                        doz::util::realClock());
    if (!made) return false;
    sink = std::move(*made);
    if (!metricsAddress().empty()) {
      auto started = doz::metrics_endpoint::MetricsServer::start(
          metricsAddress(),
          {.metrics = &metrics,
           .sink = sink.get(),
           .watch = {.capture = true},
           .info = {.version = "bench", .source = "live capture", .sink = "nats"},
           .refresh = [] { metrics.nats_buffered_bytes.set(nats->bufferedBytes()); }});
      if (!started) {
        std::fprintf(stderr, "packet_path_bench: %s\n", started.message().c_str());
        return false;
      }
      server = std::move(*started);
    }
    return true;
  }();
  if (!ready) {
    state.SkipWithError("no NATS server");
    return;
  }
  std::atomic<uint64_t> count{0};
  doz::pipeline::Outlet outlet(*sink, metrics, count, {});
  const doz::pipeline::SourceContext ctx{
      .config = config,
      .outlet = outlet,
      .publishJSON = [](std::string_view, std::string_view) -> doz::util::Status { return {}; },
      .requestCount = count,
      .metrics = metrics,
      .clock = doz::util::realClock(),
      .random = doz::util::processRandom(),
      .stop = {}};
  const size_t frames = frameCount();
  for (auto _ : state) {
    if (auto status = doz::capture::pcapFileCapture(ctx, pcapPath()); !status) {
      state.SkipWithError(status.message().c_str());
      return;
    }
    nats->flush(30'000'000'000);
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames) * state.iterations());
  state.counters["counted_per_pass"] =
      static_cast<double>(count.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WholeProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kFlag = "--metrics-address=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) {
      metricsAddress() = std::string(arg.substr(kFlag.size()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
