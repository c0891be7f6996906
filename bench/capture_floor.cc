// The floor of the packet path: what reading the frames and publishing every TCP payload of
// 50 bytes or more costs, with nothing in between (no request parsing, no record, no log).
// One thread: libpcap through the same capture handle and frame decoder as the sensor, and
// the raw nats.c publish of the payload bytes.
//
//   capture_floor file PATH FILTER NATS_URL SUBJECT
//   capture_floor live INTERFACE FILTER NATS_URL SUBJECT    (until SIGINT or SIGTERM)
//
// Prints one line: frames read, payloads published, CPU seconds of the process, and for a
// live capture the frames the kernel dropped.
#include <nats/nats.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "capture/capture_handle.h"
#include "capture/frame_decoder.h"
#include "capture/packet_path.h"

namespace {

using doz::capture::CaptureHandle;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class Publisher final : public doz::capture::PacketReceiver {
 public:
  Publisher(uint32_t link_type, natsConnection* conn, const char* subject)
      : link_type_(link_type), conn_(conn), subject_(subject) {}

  void onPacket(int64_t, std::span<const uint8_t> bytes) override {
    ++frames;
    const doz::capture::DecodedFrame frame = doz::capture::decodeFrame(link_type_, bytes);
    if (frame.payload.size() < doz::capture::kMinPayload) return;
    if (natsConnection_Publish(conn_, subject_, frame.payload.data(),
                               static_cast<int>(frame.payload.size())) == NATS_OK) {
      ++published;
    }
  }
  void onIdle() override {}

  uint64_t frames = 0;
  uint64_t published = 0;

 private:
  const uint32_t link_type_;
  natsConnection* conn_;
  const char* subject_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (std::strcmp(argv[1], "file") != 0 && std::strcmp(argv[1], "live") != 0)) {
    std::fprintf(stderr, "usage: %s file|live PATH|INTERFACE FILTER NATS_URL SUBJECT\n", argv[0]);
    return 2;
  }
  const bool live = std::strcmp(argv[1], "live") == 0;
  // Blocked before any thread starts, so only the waiter below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto opened = live ? CaptureHandle::openLive({.device = argv[2], .filter = argv[3]})
                     : CaptureHandle::openOffline(argv[2], argv[3]);
  if (!opened) {
    std::fprintf(stderr, "capture_floor: %s\n", opened.message().c_str());
    return 1;
  }
  CaptureHandle& handle = **opened;
  natsConnection* conn = nullptr;
  if (natsConnection_ConnectTo(&conn, argv[4]) != NATS_OK) {
    std::fprintf(stderr, "capture_floor: cannot connect to %s\n", argv[4]);
    return 1;
  }
  std::jthread stopper;
  if (live) {
    stopper = std::jthread([&] {
      int signo = 0;
      sigwait(&stop_signals, &signo);
      handle.close();
    });
    std::printf("ready\n");
    std::fflush(stdout);
  }
  const double cpu_start = cpuSeconds();
  Publisher publisher(handle.linkType(), conn, argv[5]);
  for (;;) {
    const auto outcome = handle.read(256, publisher);
    if (outcome == CaptureHandle::ReadOutcome::End) break;
    if (outcome == CaptureHandle::ReadOutcome::Error && !live) {
      std::fprintf(stderr, "capture_floor: %s\n", handle.errorText().c_str());
      break;
    }
  }
  natsConnection_FlushTimeout(conn, 30000);
  const double cpu = cpuSeconds() - cpu_start;
  if (stopper.joinable()) stopper.join();
  const auto stats = handle.stats();  // those read at the close
  std::printf("frames %llu published %llu cpu %.3f kernel_drops %llu\n",
              static_cast<unsigned long long>(publisher.frames),
              static_cast<unsigned long long>(publisher.published), cpu,
              static_cast<unsigned long long>(stats ? stats->kernel_dropped : 0));
  natsConnection_Destroy(conn);
  return 0;
}
