// Records per second through the RPC path (offer -> RChan -> asynchronous unary calls) to a
// local gRPC server that answers at once. A full queue makes the producer yield and offer
// again, so the figure is the sustained delivery rate, not the rate of drops.
//
// The floor (BM_RpcFloor*): the same records, encoded the same way, sent as the same unary
// calls with the same 500 ms deadline to the same server, by one thread with one generic
// stub and one completion queue and nothing else: no queue, no second thread, no reply
// decoding, no counters. records_per_cpu_second of the *ServerProcess variants is the
// client's alone; ours against the floor is the client CPU per record we add.
#include <absl/synchronization/mutex.h>
#include <benchmark/benchmark.h>
#include <grpc/slice.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "delivery/rpc_client.h"
#include "delivery/rpc_test_server.h"
#include "support/process.h"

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

// Offers `batch` records per iteration to a client of `address`, waiting for room when
// RChan is full, and reports throughput, CPU per record of this process and peak memory.
void deliver(benchmark::State& state, const std::string& address) {
  auto created =
      VexRPC::NewVexRPC(address, {.max_calls_in_flight = static_cast<size_t>(state.range(1))});
  if (!created) {
    state.SkipWithError(created.message().c_str());
    return;
  }
  VexRPC& client = *created.value();
  const int batch = static_cast<int>(state.range(0));
  const double cpu_start = processCpuSeconds();
  // Records the producer lets wait in RChan before it waits itself: the whole queue (a
  // source faster than the calls), or a few (a source the calls keep up with).
  const size_t capacity = state.range(2) > 0 ? static_cast<size_t>(state.range(2))
                                             : doz::delivery::VexRPCOptions::kRChanCapacity;
  // How long the producer sleeps before it looks at RChan again. The calls take a few dozen
  // records from a full queue in 1 ms, far from emptying it, and waking less often keeps the
  // producer's own polling out of the CPU counted; a few records waiting need a shorter nap.
  const auto nap =
      state.range(2) > 0 ? std::chrono::microseconds(200) : std::chrono::microseconds(1000);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      doz::record::Request r = sampleRecord(i);
      // The only producer: once there is room, the offer is taken. It sleeps rather than
      // spins meanwhile, so that the CPU counted is the delivery's, as with a real source.
      while (client.queued() >= capacity) std::this_thread::sleep_for(nap);
      (void)client.offer(std::move(r));
    }
    if (!client.drain(30'000'000'000)) state.SkipWithError("drain timed out");
  }
  state.SetItemsProcessed(state.iterations() * batch);
  // Less dependent on the machine's load: records per second of this process's CPU.
  state.counters["records_per_cpu_second"] =
      static_cast<double>(state.iterations() * batch) / (processCpuSeconds() - cpu_start);
  const auto stats = client.stats();
  state.counters["delivered"] = static_cast<double>(stats.delivered);
  state.counters["failed"] = static_cast<double>(stats.failed);
  state.counters["max_rss_MiB"] = static_cast<double>(maxRssKiB()) / 1024.0;
}

// Client and server in this process: records_per_cpu_second counts both.
void BM_RpcDeliverToLocalServer(benchmark::State& state) {
  doz::test::VexServer server(doz::test::VexServer::Mode::AnswerOK, /*keep_bodies=*/false);
  deliver(state, server.address());
  state.counters["server_calls"] = static_cast<double>(server.calls());
}
// Arguments: records per iteration, calls in flight at most, records waiting in RChan at
// most before the producer waits (0: the whole queue).
BENCHMARK(BM_RpcDeliverToLocalServer)
    ->Args({20000, 16, 0})
    ->Args({20000, 64, 0})
    ->Args({20000, 128, 0})
    ->Args({20000, doz::delivery::VexRPCOptions::kMaxCallsInFlight, 0})
    ->Args({20000, 1024, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

// The server in a process of its own (this program with --serve): the CPU figure is the
// client's alone.
void BM_RpcDeliverToServerProcess(benchmark::State& state) {
  static std::string self = "/proc/self/exe";
  doz::test::BackgroundProcess server({std::filesystem::read_symlink(self).string(), "--serve"});
  std::string address;
  doz::test::waitUntil([&] {
    std::istringstream out(server.out());
    return static_cast<bool>(out >> address);
  });
  if (address.empty()) {
    state.SkipWithError("server process did not start");
    return;
  }
  deliver(state, address);
}
BENCHMARK(BM_RpcDeliverToServerProcess)
    ->Args({20000, 64, 0})
    ->Args({20000, doz::delivery::VexRPCOptions::kMaxCallsInFlight, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

// The floor's loop: at most `in_flight` calls running, a new one started as soon as one
// ends, every call with its own 500 ms deadline.
void floorDeliver(benchmark::State& state, const std::string& address) {
  // The process-wide setting the client makes before its first channel, so that the floor
  // does not depend on whether a client ran earlier in this process.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  struct Call {
    grpc::ClientContext context;
    grpc::ByteBuffer reply;
    grpc::Status status;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  };
  const int batch = static_cast<int>(state.range(0));
  const size_t max_in_flight = static_cast<size_t>(state.range(1));
  uint64_t failed = 0;
  const double cpu_start = processCpuSeconds();
  for (auto _ : state) {
    int started = 0;
    int ended = 0;
    size_t in_flight = 0;
    while (ended < batch) {
      while (started < batch && in_flight < max_in_flight) {
        const doz::record::Request r = sampleRecord(started);
        const size_t size = r.Size();
        grpc::Slice slice(grpc_slice_malloc(size), grpc::Slice::STEAL_REF);
        (void)r.MarshalTo(std::span<uint8_t>(const_cast<uint8_t*>(slice.begin()), size));
        grpc::ByteBuffer body(&slice, 1);
        auto* call = new Call;
        call->context.set_deadline(
            std::chrono::system_clock::now() +
            std::chrono::nanoseconds(doz::delivery::VexRPCOptions::kCallDeadlineNanos));
        call->reader =
            stub.PrepareUnaryCall(&call->context, doz::delivery::kSendRequestMethod, body, &cq);
        call->reader->StartCall();
        call->reader->Finish(&call->reply, &call->status, call);
        ++started;
        ++in_flight;
      }
      void* tag = nullptr;
      bool ok = false;
      if (!cq.Next(&tag, &ok)) break;
      auto* call = static_cast<Call*>(tag);
      if (!call->status.ok()) ++failed;
      delete call;
      --in_flight;
      ++ended;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["records_per_cpu_second"] =
      static_cast<double>(state.iterations() * batch) / (processCpuSeconds() - cpu_start);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["max_rss_MiB"] = static_cast<double>(maxRssKiB()) / 1024.0;
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) delete static_cast<Call*>(tag);
}

std::string serverProcessAddress(doz::test::BackgroundProcess& server) {
  std::string address;
  doz::test::waitUntil([&] {
    std::istringstream out(server.out());
    return static_cast<bool>(out >> address);
  });
  return address;
}

void BM_RpcFloorToServerProcess(benchmark::State& state) {
  static std::string self = "/proc/self/exe";
  doz::test::BackgroundProcess server({std::filesystem::read_symlink(self).string(), "--serve"});
  const std::string address = serverProcessAddress(server);
  if (address.empty()) {
    state.SkipWithError("server process did not start");
    return;
  }
  floorDeliver(state, address);
}
BENCHMARK(BM_RpcFloorToServerProcess)
    ->Args({20000, 64})
    ->Args({20000, doz::delivery::VexRPCOptions::kMaxCallsInFlight})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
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

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) {
    doz::test::VexServer server(doz::test::VexServer::Mode::AnswerOK, /*keep_bodies=*/false);
    std::cout << server.address() << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
