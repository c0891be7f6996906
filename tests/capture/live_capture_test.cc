#include "capture/live_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_file.h"
#include "capture/capture_handle.h"
#include "capture/capture_harness.h"
#include "capture/frame_decoder.h"
#include "capture/frames.h"
#include "capture/packet_path.h"
#include "net/ip_checker.h"
#include "support/process.h"
#include "support/source_harness.h"
#include "support/tiny_http_server.h"
#include "util/clock.h"
#include "util/dead_letter_queue.h"
#include "util/file_identity.h"
#include "util/log.h"

namespace doz::capture {
namespace {

TEST(LiveCapture, UnknownInterfaceReturnsLibpcapMessage) {
  CaptureHarness h;
  h.config.Interface = "doznosuchif0";
  auto status = liveCapture(h.context());
  ASSERT_FALSE(status.isOk());
  EXPECT_FALSE(status.message().empty());
  if (geteuid() == 0) {
    EXPECT_NE(status.message().find("doznosuchif0"), std::string::npos) << status.message();
  }
  EXPECT_EQ(h.count, 0u);
}

TEST(LiveCapture, IncompleteFilterReturnsLibpcapMessage) {
  if (!runningAsRoot()) GTEST_SKIP() << "capturing on lo needs root";
  CaptureHarness h;
  h.config.Interface = "lo";
  h.config.Filter = "tcp port";
  auto status = liveCapture(h.context());
  ASSERT_FALSE(status.isOk());
  EXPECT_NE(status.message().find("syntax error"), std::string::npos) << status.message();
}

// Sends one request with curl until the capture has seen it (the capture may still be
// opening when the first one goes out).
bool sendUntilCaptured(CaptureHarness& h, const std::string& url, const std::string& path,
                       const std::vector<std::string>& headers) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<std::string> argv{"curl", "-s", "-g", "-o", "/dev/null", "--max-time", "5"};
    for (const auto& header : headers) {
      argv.push_back("-H");
      argv.push_back(header);
    }
    argv.push_back(url + path);
    auto result = doz::test::runProcess(argv, "", std::chrono::seconds(10));
    if (result.exit_code != 0) return false;
    if (doz::test::waitUntil([&] { return h.hasRecordFor(path); },
                             std::chrono::milliseconds(1500))) {
      return true;
    }
  }
  return false;
}

TEST(LiveCapture, RealCurlRequestsOnLoopbackBecomeRecords) {
  if (!runningAsRoot()) GTEST_SKIP() << "capturing on lo needs root";
  if (!doz::test::haveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  doz::test::TinyHttpServer server;
  ASSERT_NE(server.port(), 0);
  const std::string port = std::to_string(server.port());

  CaptureHarness h;
  h.config.Interface = "lo";
  h.config.Filter = "tcp port " + port;
  h.config.UseXForwardedAsSource = true;
  auto ctx = h.context();
  util::Status result;
  std::jthread capture = h.start([&] { result = liveCapture(ctx); });

  ASSERT_TRUE(sendUntilCaptured(h, "http://127.0.0.1:" + port, "/v4/forwarded",
                                {"X-Forwarded-For: 203.0.113.7, 10.0.0.1"}));
  ASSERT_TRUE(
      sendUntilCaptured(h, "http://[::1]:" + port, "/v6/real-ip", {"X-Real-IP: 203.0.113.9"}));
  // With the capture running, a lone request must come through without further traffic
  // pushing it out of the reader.
  ASSERT_EQ(
      doz::test::runProcess({"curl", "-s", "-o", "/dev/null", "http://127.0.0.1:" + port + "/lone"})
          .exit_code,
      0);
  EXPECT_TRUE(
      doz::test::waitUntil([&] { return h.hasRecordFor("/lone"); }, std::chrono::seconds(5)));
  capture.request_stop();
  capture.join();
  EXPECT_TRUE(result.isOk()) << result.message();

  const struct {
    const char* path;
    std::string ip_src, host, x_forwarded_for, x_real_ip, source;
  } expected[] = {
      {"/v4/forwarded", "127.0.0.1", "127.0.0.1:" + port, "203.0.113.7, 10.0.0.1", "",
       "203.0.113.7"},
      {"/v6/real-ip", "::1", "[::1]:" + port, "", "203.0.113.9", "203.0.113.9"},
  };
  const int64_t now = util::realClock().nowNanos();
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path);
    const record::Request r = h.recordFor(e.path);
    EXPECT_EQ(r.IpSrc, e.ip_src);
    EXPECT_EQ(r.IpDst, e.ip_src) << "a loopback request comes from its own address";
    EXPECT_EQ(r.PortDst, static_cast<uint32_t>(server.port()));
    EXPECT_EQ(r.Method, "GET");
    EXPECT_EQ(r.Host, e.host);
    EXPECT_EQ(r.XForwardedFor, e.x_forwarded_for);
    EXPECT_EQ(r.XRealIP, e.x_real_ip);
    EXPECT_EQ(r.Source, e.source);
    EXPECT_EQ(r.UserAgent.rfind("curl/", 0), 0u);
    EXPECT_GT(r.CreatedAt, now - 600'000'000'000);
    EXPECT_LE(r.CreatedAt, now);
    EXPECT_EQ(r.CreatedAt % 1000, 0);
  }
  EXPECT_GE(h.count, 2u);
}

// A listener on a free IPv4 loopback port that reads and discards whatever a client sends.
class DiscardServer {
 public:
  DiscardServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0) {
      return;
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[65536];
      while (!stop.stop_requested() && recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(client);
    });
  }
  ~DiscardServer() {
    thread_.request_stop();
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// Sends small HTTP requests on one loopback connection to `port` as fast as it can, until
// the thread is asked to stop.
std::jthread floodLoopback(int port) {
  return std::jthread([port](std::stop_token stop) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static const char kRequest[] =
        "GET /flood HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: 0123456789abcdef\r\n\r\n";
    while (!stop.stop_requested()) {
      if (send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
  });
}

// Small HTTP requests flood one loopback connection while the sink takes a millisecond per
// record: the workers fall behind, the packet queue fills, the reader waits, and the kernel's
// capture buffer overflows. Its drops must reach the counters and the drop line, and keep
// adding up while the handle is re-opened every 2 s.
TEST(LiveCapture, KernelDropsAreCountedAndLogged) {
  if (!runningAsRoot()) GTEST_SKIP() << "capturing on lo needs root";
  DiscardServer server;
  ASSERT_NE(server.port(), 0);
  CaptureHarness h(util::realClock());  // the log collector
  doz::test::CallbackSink slow(
      [](record::Request&&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  h.config.Interface = "lo";
  h.config.Filter = "tcp dst port " + std::to_string(server.port());
  h.config.ResetLiveCaptureAfter.ns = 2 * settings::Duration::kSecond;
  pipeline::Metrics& m = h.base.metrics;
  pipeline::Outlet outlet(slow, m, h.count, h.base.stop.get_token());
  const pipeline::SourceContext ctx = h.base.context(outlet);
  util::Status result;
  std::jthread capture = h.start([&] { result = liveCapture(ctx); });
  ASSERT_TRUE(doz::test::waitUntil([&] { return m.capture_open.get() == 1; }));

  std::jthread flood = floodLoopback(server.port());

  // Drops keep growing for as long as the flood lasts, over several handles.
  ASSERT_TRUE(doz::test::waitUntil([&] { return h.logLinesContaining("capture dropped ") >= 1; },
                                   std::chrono::seconds(60)))
      << "no drop line; kernel drops so far " << m.packets_kernel_dropped.get();
  const uint64_t dropped_at_line = m.packets_kernel_dropped.get();
  ASSERT_TRUE(doz::test::waitUntil([&] { return m.packets_kernel_dropped.get() > dropped_at_line; },
                                   std::chrono::seconds(30)));
  flood.request_stop();
  flood.join();
  const uint64_t before_stop = m.packets_kernel_dropped.get();
  capture.request_stop();
  capture.join();
  ASSERT_TRUE(result.isOk()) << result.message();

  EXPECT_GE(m.packets_kernel_dropped.get(), before_stop) << "a closed handle's counts stay";
  EXPECT_GT(m.packets.get(), 0u);
  EXPECT_EQ(m.capture_open.get(), 0);
  // "capture dropped N frames in the last 10 s (kernel K, interface I)", with N = K + I.
  size_t lines = 0;
  uint64_t logged_kernel = 0;
  for (const std::string& line : h.logLines()) {
    unsigned long long n = 0, k = 0, i = 0;
    const size_t at = line.find("capture dropped ");
    if (at == std::string::npos) continue;
    ASSERT_EQ(std::sscanf(line.c_str() + at,
                          "capture dropped %llu frames in the last 10 s (kernel %llu, "
                          "interface %llu)",
                          &n, &k, &i),
              3)
        << line;
    EXPECT_EQ(n, k + i) << line;
    EXPECT_GT(n, 0u) << line;
    logged_kernel += k;
    ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(logged_kernel, m.packets_kernel_dropped.get());
}

// A sink that stands for a stream whose window stays full until the test opens it: offers
// made without room are counted.
class ClosedWindowSink final : public pipeline::Sink {
 public:
  pipeline::SinkKind kind() const override { return pipeline::SinkKind::JetStream; }
  bool waitsForRoom() const override { return true; }
  bool waitForRoom(const std::stop_token& stop,
                   std::chrono::steady_clock::time_point until) override {
    std::unique_lock lock(mutex_);
    if (until == kNoDeadline) return room_cv_.wait(lock, stop, [&] { return open_; });
    return room_cv_.wait_until(lock, stop, until, [&] { return open_; });
  }
  pipeline::Offered offer(record::Request&&, pipeline::RecordOrigin) override {
    std::lock_guard lock(mutex_);
    if (!open_) ++without_room_;
    return {.sequence = ++offered_, .accepted = open_};
  }
  uint64_t settledThrough() const override {
    std::lock_guard lock(mutex_);
    return offered_;
  }
  uint64_t drain(int64_t) override { return 0; }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    room_cv_.notify_all();
  }
  uint64_t offered() const {
    std::lock_guard lock(mutex_);
    return offered_;
  }
  uint64_t withoutRoom() const {
    std::lock_guard lock(mutex_);
    return without_room_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any room_cv_;
  bool open_ = false;          // guarded by mutex_
  uint64_t offered_ = 0;       // guarded by mutex_
  uint64_t without_room_ = 0;  // guarded by mutex_
};

// While the sink has no room the workers wait, the queue fills and the reader stops taking
// frames, so the kernel drops them; nothing is offered without room. The wait holds neither
// the re-open every period nor the stop.
TEST(LiveCapture, SinkWithoutRoomHoldsTheReaderButNotTheReopenOrTheStop) {
  if (!runningAsRoot()) GTEST_SKIP() << "capturing on lo needs root";
  DiscardServer server;
  ASSERT_NE(server.port(), 0);
  CaptureHarness h(util::realClock());  // the log collector
  ClosedWindowSink sink;
  h.config.Interface = "lo";
  h.config.Filter = "tcp dst port " + std::to_string(server.port());
  h.config.Quiet = false;
  h.config.ResetLiveCaptureAfter.ns = settings::Duration::kSecond;
  pipeline::Metrics& m = h.base.metrics;
  pipeline::Outlet outlet(sink, m, h.count, h.base.stop.get_token());
  const pipeline::SourceContext ctx = h.base.context(outlet);
  std::atomic<bool> returned{false};
  std::jthread capture = h.start([&] {
    (void)liveCapture(ctx);
    returned = true;
  });
  ASSERT_TRUE(doz::test::waitUntil([&] { return m.capture_open.get() == 1; }));
  std::jthread flood = floodLoopback(server.port());

  ASSERT_TRUE(doz::test::waitUntil([&] { return m.packets_kernel_dropped.get() > 0; },
                                   std::chrono::seconds(60)))
      << "the reader kept taking frames while the sink had no room";
  const size_t opens = h.logLinesContaining("reading incoming HTTP requests on lo");
  EXPECT_TRUE(doz::test::waitUntil(
      [&] { return h.logLinesContaining("reading incoming HTTP requests on lo") >= opens + 2; },
      std::chrono::seconds(20)))
      << "a reader waiting for room held the re-open";
  EXPECT_EQ(sink.offered(), 0u);

  sink.open();
  EXPECT_TRUE(doz::test::waitUntil([&] { return sink.offered() > 0; }, std::chrono::seconds(20)));
  flood.request_stop();
  flood.join();
  capture.request_stop();
  EXPECT_TRUE(doz::test::waitUntil([&] { return returned.load(); }, std::chrono::seconds(20)))
      << "the stop waited for room";
  capture.join();
  EXPECT_EQ(sink.withoutRoom(), 0u) << "offered while the sink had no room";
}

TEST(LiveCapture, ReopensEveryPeriodAndLogsTheReadingLine) {
  if (!runningAsRoot()) GTEST_SKIP() << "capturing on lo needs root";
  util::ManualClock clock;  // the period elapses as soon as the loop sleeps
  CaptureHarness h(clock);
  h.config.Interface = "lo";
  h.config.Filter = "tcp port 9";
  h.config.Quiet = false;
  h.config.ResetLiveCaptureAfter.ns = settings::Duration::kSecond;
  auto ctx = h.context();
  std::jthread capture = h.start([&] { (void)liveCapture(ctx); });
  EXPECT_TRUE(doz::test::waitUntil(
      [&] { return h.logLinesContaining("reading incoming HTTP requests on lo tcp port 9") >= 3; },
      std::chrono::seconds(30)));
}

TEST(LiveCapture, ZeroPeriodOpensOnceAndStopsOnRequest) {
  if (!runningAsRoot()) GTEST_SKIP() << "capturing on lo needs root";
  util::ManualClock clock;
  CaptureHarness h(clock);
  h.config.Interface = "lo";
  h.config.Filter = "tcp port 9";
  h.config.Quiet = false;
  h.config.ResetLiveCaptureAfter.ns = 0;
  auto ctx = h.context();
  std::jthread capture = h.start([&] { (void)liveCapture(ctx); });
  ASSERT_TRUE(doz::test::waitUntil([&] { return h.logLinesContaining("reading incoming") == 1; }));
  clock.advance(3600 * settings::Duration::kSecond);
  capture.request_stop();
  capture.join();
  EXPECT_EQ(h.logLinesContaining("reading incoming"), 1u);
}

// Sends frames out of an interface through a raw packet socket, as a peer on the wire would.
bool sendFrames(const std::string& interface, const std::vector<FileFrames::Frame>& frames) {
  const int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
  if (fd < 0) return false;
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
  addr.sll_halen = ETH_ALEN;
  bool ok = addr.sll_ifindex != 0;
  for (const auto& f : frames) {
    if (!ok) break;
    ok = ::sendto(fd, f.bytes.data(), f.bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                  sizeof addr) == static_cast<ssize_t>(f.bytes.size());
  }
  ::close(fd);
  return ok;
}

// The frames of ethernet.pcap put on the loopback interface and captured live there, and on
// the interface "any" (Linux cooked capture), give the records that the capture files give.
TEST(PcapFileCapture, LiveCaptureOfTheSameFramesGivesTheSameRecords) {
  if (!runningAsRoot()) GTEST_SKIP() << "capturing and sending raw frames need root";
  struct Case {
    const char* interface;
    const char* file;
  };
  const Case cases[] = {{"lo", "ethernet.pcap"}, {"any", "linux-sll.pcap"}};
  auto handle = CaptureHandle::openOffline(fixture("ethernet.pcap"), "");
  ASSERT_TRUE(handle.isOk()) << handle.message();
  FileFrames file;
  while ((*handle)->read(64, file) == CaptureHandle::ReadOutcome::Packets) {
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interface);
    CaptureHarness h;
    h.config.UseXForwardedAsSource = true;
    h.config.Interface = c.interface;
    h.config.Filter = "tcp and (port 51000 or port 51001 or port 51002 or port 51003)";
    auto ctx = h.context();
    std::jthread capture = h.start([&] { (void)liveCapture(ctx); });
    ASSERT_TRUE(doz::test::waitUntil([&] { return h.base.metrics.capture_open.get() == 1; }));
    ASSERT_TRUE(sendFrames("lo", file.frames));
    ASSERT_TRUE(
        doz::test::waitUntil([&] { return h.records().size() >= 3; }, std::chrono::seconds(10)))
        << h.records().size() << " records";
    capture.request_stop();
    capture.join();

    CaptureHarness from_file;
    from_file.config = h.config;
    ASSERT_TRUE(pcapFileCapture(from_file.context(), fixture(c.file)).isOk());
    const auto live = h.records();
    const auto recorded = from_file.records();
    ASSERT_EQ(live.size(), recorded.size());
    for (size_t i = 0; i < live.size(); ++i) {
      SCOPED_TRACE(recorded[i].Url);
      expectSameRecord(live[i], recorded[i], false);
    }
  }
}

}  // namespace
}  // namespace doz::capture
