// Sends the frames of a capture file out of a network interface (sendmmsg on a raw packet
// socket, 64 frames per call), for the live-capture benchmarks: run it on one end of a veth
// pair and capture on the other. Without a rate, as fast as one thread can; with one, the
// calls are spaced to hold that many frames per second on average.
//
//   frame_injector INTERFACE PATH PASSES [FRAMES_PER_SECOND]
//
// Prints "frames N seconds S" when done. Frames longer than the interface takes are skipped.
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "capture/capture_handle.h"
#include "capture/frame_decoder.h"

namespace {

// Keeps every frame of the file in memory.
class Loader final : public doz::capture::PacketReceiver {
 public:
  void onPacket(int64_t, std::span<const uint8_t> bytes) override {
    frames.emplace_back(bytes.begin(), bytes.end());
  }
  void onIdle() override {}
  std::vector<std::vector<uint8_t>> frames;
};

constexpr size_t kFramesPerCall = 64;
constexpr size_t kMaxFrameBytes = 1514;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s INTERFACE PATH PASSES [FRAMES_PER_SECOND]\n", argv[0]);
    return 2;
  }
  auto opened = doz::capture::CaptureHandle::openOffline(argv[2], "");
  if (!opened) {
    std::fprintf(stderr, "frame_injector: %s\n", opened.message().c_str());
    return 1;
  }
  if ((*opened)->linkType() != doz::capture::link_type::kEthernet) {
    std::fprintf(stderr, "frame_injector: %s is not an Ethernet capture\n", argv[2]);
    return 1;
  }
  Loader loader;
  while ((*opened)->read(4096, loader) == doz::capture::CaptureHandle::ReadOutcome::Packets) {
  }
  std::vector<iovec> iov;
  for (auto& f : loader.frames) {
    if (f.size() <= kMaxFrameBytes) iov.push_back({f.data(), f.size()});
  }

  const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) {
    std::perror("frame_injector: socket");
    return 1;
  }
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(if_nametoindex(argv[1]));
  if (addr.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("frame_injector: bind");
    return 1;
  }
  // Frames go straight to the driver, past the queueing discipline.
  int one = 1;
  (void)setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);

  const long passes = std::atol(argv[3]);
  const double rate = argc == 5 ? std::atof(argv[4]) : 0;
  std::vector<mmsghdr> messages(kFramesPerCall);
  uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long pass = 0; pass < passes; ++pass) {
    for (size_t at = 0; at < iov.size();) {
      const size_t n = std::min(kFramesPerCall, iov.size() - at);
      for (size_t i = 0; i < n; ++i) {
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &iov[at + i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int rc = sendmmsg(fd, messages.data(), static_cast<unsigned>(n), 0);
      if (rc < 0) {
        if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) continue;
        std::perror("frame_injector: sendmmsg");
        return 1;
      }
      at += static_cast<size_t>(rc);
      sent += static_cast<uint64_t>(rc);
      if (rate > 0) {
        const auto due =
            start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(sent) / rate));
        std::this_thread::sleep_until(due);
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("frames %llu seconds %.3f\n", static_cast<unsigned long long>(sent), seconds);
  ::close(fd);
  return 0;
}
