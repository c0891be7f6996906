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
#include "util/random.h"

namespace doz::capture {
namespace {

namespace frames = doz::capture::test;

const std::string kSample = std::string(DOZ_FIXTURES_DIR) + "/capture/http-sample.pcap";

// A source context whose publish callback and log are collected for inspection.
class CaptureHarness {
 public:
  explicit CaptureHarness(util::Clock& clock = util::realClock()) {
    base.clock = &clock;
    util::setLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    });
  }
  ~CaptureHarness() { util::setLogSinkForTesting({}); }

  pipeline::SourceContext context() { return base.context(); }
  template <typename F>
  std::jthread start(F body) {
    return base.start(std::move(body));
  }

  // Records so far, ordered by capture time.
  std::vector<record::Request> records() {
    std::vector<record::Request> out = base.records();
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.CreatedAt < b.CreatedAt; });
    return out;
  }

  bool hasRecordFor(const std::string& url) {
    const auto records = base.records();
    return std::any_of(records.begin(), records.end(),
                       [&](const record::Request& r) { return r.Url == url; });
  }

  record::Request recordFor(const std::string& url) {
    for (const auto& r : base.records()) {
      if (r.Url == url) return r;
    }
    return {};
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  size_t logLinesContaining(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  doz::test::SourceHarness base;
  settings::Config& config = base.config;
  std::atomic<uint64_t>& count = base.count;

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;  // guarded by mutex_
};

TEST(PcapFileCapture, EverySegmentTakesThePacketPath) {
  CaptureHarness h;
  h.config.UseXForwardedAsSource = true;
  // In a savefile the 802.1Q tag is inline, where a plain "tcp" filter does not look.
  h.config.Filter = "tcp or (vlan and tcp)";
  ASSERT_TRUE(pcapFileCapture(h.context(), kSample).isOk());

  // SYN and UDP are not counted; the response and the 20-byte segment are.
  EXPECT_EQ(h.count, 5u);
  const auto records = h.records();
  ASSERT_EQ(records.size(), 3u);

  EXPECT_EQ(records[0].Url, "/index.html");
  EXPECT_EQ(records[0].IpSrc, "198.51.100.4");
  EXPECT_EQ(records[0].IpDst, "192.0.2.10");
  EXPECT_EQ(records[0].PortSrc, 51000u);
  EXPECT_EQ(records[0].TcpSeq, 1001u);
  EXPECT_EQ(records[0].CreatedAt, 1700000000000002000);
  EXPECT_EQ(records[0].Source, "203.0.113.7");
  EXPECT_EQ(records[0].UserAgent, "sample/1.0");

  EXPECT_EQ(records[1].Url, "/v6?q=1");
  EXPECT_EQ(records[1].IpSrc, "2001:db8::1");
  EXPECT_EQ(records[1].IpDst, "2001:db8::2");
  EXPECT_EQ(records[1].PortDst, 8080u);
  EXPECT_EQ(records[1].TcpSeq, 77u);
  EXPECT_EQ(records[1].Host, "v6.example");

  EXPECT_EQ(records[2].Method, "POST");
  EXPECT_EQ(records[2].Url, "/form");
  EXPECT_EQ(records[2].CreatedAt, 1700000000000006000);

  EXPECT_EQ(h.logLinesContaining("application layer too small!"), 1u);
  EXPECT_EQ(h.logLinesContaining("Failed to parse HTTP header: invalid method \"HTTP/1.1\""), 1u);

  // Every frame the filter passed is counted (the UDP datagram is not), and every segment
  // with data that became no record is counted by its reason.
  const pipeline::Metrics& m = h.base.metrics;
  EXPECT_EQ(m.packets.get(), 6u);
  EXPECT_EQ(m.records.get(), 3u);
  using pipeline::ParseFailure;
  EXPECT_EQ(m.parse_failures[static_cast<size_t>(ParseFailure::TooSmall)].get(), 1u);
  EXPECT_EQ(m.parse_failures[static_cast<size_t>(ParseFailure::HttpHeader)].get(), 1u);
  EXPECT_EQ(m.parse_failures[static_cast<size_t>(ParseFailure::Ajp13Request)].get(), 0u);
}

TEST(PcapFileCapture, FilterSelectsThePackets) {
  CaptureHarness h;
  h.config.Filter = "tcp port 51003";
  ASSERT_TRUE(pcapFileCapture(h.context(), kSample).isOk());
  EXPECT_EQ(h.count, 1u);
  const auto records = h.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Url, "/form");
}

TEST(PcapFileCapture, BadFilterReturnsLibpcapMessage) {
  CaptureHarness h;
  h.config.Filter = "tcp port";
  auto status = pcapFileCapture(h.context(), kSample);
  ASSERT_FALSE(status.isOk());
  EXPECT_NE(status.message().find("syntax error"), std::string::npos) << status.message();
}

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

bool runningAsRoot() { return geteuid() == 0; }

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

  const record::Request v4 = h.recordFor("/v4/forwarded");
  EXPECT_EQ(v4.IpSrc, "127.0.0.1");
  EXPECT_EQ(v4.IpDst, "127.0.0.1");
  EXPECT_EQ(v4.PortDst, static_cast<uint32_t>(server.port()));
  EXPECT_EQ(v4.Method, "GET");
  EXPECT_EQ(v4.Host, "127.0.0.1:" + port);
  EXPECT_EQ(v4.XForwardedFor, "203.0.113.7, 10.0.0.1");
  EXPECT_EQ(v4.Source, "203.0.113.7");
  EXPECT_EQ(v4.UserAgent.rfind("curl/", 0), 0u);
  const int64_t now = util::realClock().nowNanos();
  EXPECT_GT(v4.CreatedAt, now - 600'000'000'000);
  EXPECT_LE(v4.CreatedAt, now);
  EXPECT_EQ(v4.CreatedAt % 1000, 0);

  const record::Request v6 = h.recordFor("/v6/real-ip");
  EXPECT_EQ(v6.IpSrc, "::1");
  EXPECT_EQ(v6.XRealIP, "203.0.113.9");
  EXPECT_EQ(v6.Source, "203.0.113.9");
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
  const pipeline::SourceContext ctx{.config = h.config,
                                    .outlet = outlet,
                                    .publishJSON = h.base.publishJSON,
                                    .requestCount = h.count,
                                    .metrics = m,
                                    .clock = util::realClock(),
                                    .random = util::processRandom(),
                                    .stop = h.base.stop.get_token()};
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
  const pipeline::SourceContext ctx{.config = h.config,
                                    .outlet = outlet,
                                    .publishJSON = h.base.publishJSON,
                                    .requestCount = h.count,
                                    .metrics = m,
                                    .clock = util::realClock(),
                                    .random = util::processRandom(),
                                    .stop = h.base.stop.get_token()};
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

// Traffic recorded between a real Apache (mod_proxy_ajp) and a container: one record per
// forwarded request; the container's replies and the body chunk are too short to count.
TEST(PcapFileCapture, RealAjp13TrafficFromApache) {
  CaptureHarness h;
  h.config.Protocol = "ajp13";
  h.config.Filter = "tcp dst port 18009";
  ASSERT_TRUE(
      pcapFileCapture(h.context(), std::string(DOZ_FIXTURES_DIR) + "/ajp13/ajp13-apache.pcap")
          .isOk());
  const auto records = h.records();
  ASSERT_EQ(records.size(), 5u);
  for (const auto& r : records) {
    SCOPED_TRACE(r.Url);
    EXPECT_EQ(r.IpSrc, "127.0.0.1");
    EXPECT_EQ(r.PortDst, 18009u);
    EXPECT_EQ(r.Protocol, "HTTP/1.1");
    EXPECT_EQ(r.Host, "front.example") << "X-Forwarded-Host wins over server_name";
  }
  EXPECT_EQ(records[0].Url, "/index.jsp") << "the query travels as an attribute";
  EXPECT_EQ(records[0].Method, "GET");
  EXPECT_EQ(records[0].UserAgent, "fixture-agent/1.0");
  EXPECT_EQ(records[0].Referer, "http://shop.example/start");
  EXPECT_EQ(records[0].Origin, "127.0.0.1");
  EXPECT_EQ(records[1].Url, "/cart/add");
  EXPECT_EQ(records[1].XForwardedFor, "198.51.100.10");
  EXPECT_EQ(records[1].AcceptLanguage, "de");
  EXPECT_EQ(records[2].Method, "HEAD");
  EXPECT_EQ(records[2].XRealIP, "198.51.100.11");
  EXPECT_EQ(records[2].Cookie, "JSESSIONID=abc123");
  EXPECT_EQ(records[3].Method, "POST");
  EXPECT_EQ(records[3].XRequestedWith, "XMLHttpRequest");
  EXPECT_EQ(records[4].Url, "/v6");
  EXPECT_EQ(records[4].Origin, "::1") << "the client came over IPv6";
  EXPECT_EQ(records[4].Source, "::1");
}

std::string fixture(const std::string& name) {
  return std::string(DOZ_FIXTURES_DIR) + "/capture/" + name;
}

// Every frame of a capture file, as libpcap hands it to the reader.
struct FileFrames final : PacketReceiver {
  void onPacket(int64_t created_at, std::span<const uint8_t> bytes) override {
    frames.push_back({created_at, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  }
  void onIdle() override {}
  struct Frame {
    int64_t created_at;
    std::vector<uint8_t> bytes;
  };
  std::vector<Frame> frames;
};

// The records of the per-frame path that every capture uses (decode, then processPacket),
// fed one frame at a time on this thread, without the reader, the queue or the workers.
std::vector<record::Request> perFrameRecords(const std::string& path,
                                             const settings::Config& config) {
  auto handle = CaptureHandle::openOffline(path, config.Filter);
  EXPECT_TRUE(handle.isOk()) << handle.message();
  if (!handle) return {};
  FileFrames file;
  while ((*handle)->read(64, file) == CaptureHandle::ReadOutcome::Packets) {
  }
  doz::test::SourceHarness base;
  base.config = config;
  const pipeline::SourceContext ctx = base.context();
  const net::IP checker = net::IP::NewIP();
  const PacketEnv env{ctx, checker};
  for (const auto& f : file.frames) {
    processPacket(env, decodeFrame((*handle)->linkType(), f.bytes), f.created_at);
  }
  return base.records();
}

void expectSameRecord(const record::Request& a, const record::Request& b, bool same_time) {
  EXPECT_EQ(a.Url, b.Url);
  EXPECT_EQ(a.Method, b.Method);
  EXPECT_EQ(a.Protocol, b.Protocol);
  EXPECT_EQ(a.Host, b.Host);
  EXPECT_EQ(a.Origin, b.Origin);
  EXPECT_EQ(a.IpSrc, b.IpSrc);
  EXPECT_EQ(a.IpDst, b.IpDst);
  EXPECT_EQ(a.PortSrc, b.PortSrc);
  EXPECT_EQ(a.PortDst, b.PortDst);
  EXPECT_EQ(a.TcpSeq, b.TcpSeq);
  EXPECT_EQ(a.Source, b.Source);
  EXPECT_EQ(a.XForwardedFor, b.XForwardedFor);
  EXPECT_EQ(a.XRealIP, b.XRealIP);
  EXPECT_EQ(a.UserAgent, b.UserAgent);
  EXPECT_EQ(a.Accept, b.Accept);
  if (same_time) {
    EXPECT_EQ(a.CreatedAt, b.CreatedAt);
  }
}

constexpr int64_t kFixtureSecond = 1'700'000'100'000'000'000;

// The same seven frames (make_link_types.py) in every framing the reader must take.
TEST(PcapFileCapture, EveryFramingGivesTheRecordsOfThePerFramePath) {
  struct Case {
    const char* file;
    const char* filter;
    uint64_t frames_read;  // the filter drops the UDP datagram
  };
  const Case cases[] = {
      {"ethernet.pcap", "", 7},      {"ethernet.pcap", "tcp", 6},
      {"big-endian.pcap", "tcp", 6}, {"ethernet.pcapng", "tcp", 6},
      {"vlan.pcap", "", 7},          {"vlan.pcap", "tcp or (vlan and (tcp or (vlan and tcp)))", 6},
      {"linux-sll.pcap", "tcp", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " with filter '" + c.filter + "'");
    CaptureHarness h;
    h.config.UseXForwardedAsSource = true;
    h.config.Filter = c.filter;
    ASSERT_TRUE(pcapFileCapture(h.context(), fixture(c.file)).isOk());

    EXPECT_EQ(h.base.metrics.packets.get(), c.frames_read) << "every frame read is counted";
    EXPECT_EQ(h.count, 5u) << "the segments with data; not the SYN, not the UDP datagram";
    const auto records = h.records();
    ASSERT_EQ(records.size(), 3u);

    EXPECT_EQ(records[0].Url, "/eth/index.html");
    EXPECT_EQ(records[0].IpSrc, "198.51.100.4");
    EXPECT_EQ(records[0].IpDst, "192.0.2.10");
    EXPECT_EQ(records[0].PortSrc, 51000u);
    EXPECT_EQ(records[0].PortDst, 80u);
    EXPECT_EQ(records[0].TcpSeq, 1001u);
    EXPECT_EQ(records[0].CreatedAt, kFixtureSecond + 2000) << "the frame's own time stamp";
    EXPECT_EQ(records[0].Source, "203.0.113.7");
    EXPECT_EQ(records[0].UserAgent, "sample/1.0");

    EXPECT_EQ(records[1].Url, "/eth/v6?q=1");
    EXPECT_EQ(records[1].IpSrc, "2001:db8::1");
    EXPECT_EQ(records[1].IpDst, "2001:db8::2");
    EXPECT_EQ(records[1].PortDst, 8080u);
    EXPECT_EQ(records[1].TcpSeq, 77u);
    EXPECT_EQ(records[1].Host, "v6.example");
    EXPECT_EQ(records[1].Source, "203.0.113.9");
    EXPECT_EQ(records[1].CreatedAt, kFixtureSecond + 3000)
        << "nanosecond time stamps are read to the microsecond, as live capture reads them";

    EXPECT_EQ(records[2].Method, "POST");
    EXPECT_EQ(records[2].Url, "/eth/form");
    EXPECT_EQ(records[2].CreatedAt, kFixtureSecond + 6000);

    EXPECT_EQ(h.logLinesContaining("application layer too small!"), 1u);
    EXPECT_EQ(h.logLinesContaining("Failed to parse HTTP header: invalid method \"HTTP/1.1\""), 1u);

    const auto per_frame = perFrameRecords(fixture(c.file), h.config);
    ASSERT_EQ(per_frame.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) expectSameRecord(records[i], per_frame[i], true);
  }
}

TEST(PcapFileCapture, FileCutInsideAFrameEndsWithAnErrorAfterTheFramesBefore) {
  CaptureHarness h;
  const util::Status status = pcapFileCapture(h.context(), fixture("truncated.pcap"));
  ASSERT_FALSE(status.isOk());
  EXPECT_EQ(status.message().rfind(fixture("truncated.pcap") + ": truncated dump file", 0), 0u)
      << status.message();
  const auto records = h.records();
  ASSERT_EQ(records.size(), 2u) << "the two requests before the cut";
  EXPECT_EQ(records[0].Url, "/eth/index.html");
  EXPECT_EQ(records[1].Url, "/eth/v6?q=1");
  EXPECT_EQ(h.count, 4u);
  EXPECT_EQ(h.logLinesContaining("application layer too small!"), 1u);
}

TEST(PcapFileCapture, FilesThatCannotBeReadAreErrorsNamingThem) {
  struct Case {
    const char* name;
    std::string path;
    const char* why;
  };
  const Case cases[] = {
      {"missing file", "/nonexistent/capture.pcap", "No such file or directory"},
      {"not a capture", fixture("not-a-capture.pcap"), "unknown file format"},
      {"a directory", std::string(DOZ_FIXTURES_DIR) + "/capture", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureHarness h;
    const util::Status status = pcapFileCapture(h.context(), c.path);
    ASSERT_FALSE(status.isOk());
    EXPECT_EQ(status.message().rfind(c.path + ": ", 0), 0u) << status.message();
    EXPECT_NE(status.message().find(c.why), std::string::npos) << status.message();
    EXPECT_EQ(h.count, 0u);
    EXPECT_TRUE(h.records().empty());
  }
}

TEST(PcapFileCapture, StopRequestedEndsTheReading) {
  CaptureHarness h;
  h.base.stop.request_stop();
  EXPECT_TRUE(pcapFileCapture(h.context(), fixture("ethernet.pcap")).isOk());
  EXPECT_TRUE(h.records().empty()) << "nothing is read once the stop is requested";
}

// A classic little-endian pcap file of Ethernet frames, one microsecond apart.
std::string writePcap(const std::string& path, const std::vector<frames::Bytes>& frames) {
  std::string out;
  auto put32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto put16 = [&out](uint16_t v) {
    out.push_back(static_cast<char>(v));
    out.push_back(static_cast<char>(v >> 8));
  };
  put32(0xa1b2c3d4);
  put16(2);
  put16(4);
  put32(0);
  put32(0);
  put32(65535);
  put32(1);  // Ethernet
  uint32_t usec = 0;
  for (const frames::Bytes& frame : frames) {
    put32(1'700'000'000);
    put32(++usec);
    put32(static_cast<uint32_t>(frame.size()));
    put32(static_cast<uint32_t>(frame.size()));
    out.append(frame.begin(), frame.end());
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return {};
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  return path;
}

frames::Bytes requestFrame(const std::string& payload, uint32_t seq) {
  return frames::ethernet(0x0800, frames::ipv4({198, 51, 100, 4}, {192, 0, 2, 10}, 6,
                                               frames::tcp(51000, 80, seq, frames::text(payload))));
}

// Frame numbers count every frame of the file from 1: dead letters give them as position,
// and a sink that de-duplicates gets the same name for each record whenever the file is read.
TEST(PcapFileCapture, FramesAreNumberedForDeadLettersAndRecordNames) {
  const std::string pad(40, 'x');
  const std::string broken = "GET /b HTTP/1.1\r\nHost shop.example\r\n\r\n" + pad;
  const std::string path =
      writePcap(::testing::TempDir() + "/numbered.pcap",
                {requestFrame("GET /a HTTP/1.1\r\nHost: shop.example\r\n\r\n" + pad, 1),
                 requestFrame("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + pad, 2),
                 requestFrame(broken, 3),
                 requestFrame("GET /d HTTP/1.1\r\nHost: shop.example\r\n\r\n" + pad, 4)});
  ASSERT_FALSE(path.empty());

  std::vector<std::string> first_names;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first reading" : "second reading");
    CaptureHarness h;
    h.base.sink.wants_origin = true;
    std::vector<std::string> letters_json;
    std::mutex letters_mutex;
    {
      util::DeadLetterQueue letters("dead", [&](std::string_view, std::string_view json) {
        std::lock_guard lock(letters_mutex);
        letters_json.emplace_back(json);
        return util::Status::ok();
      });
      ASSERT_TRUE(pcapFileCapture(h.context(), path, &letters).isOk());
      ASSERT_TRUE(letters.drain(std::chrono::seconds(10)));
    }
    std::string reason;
    for (const std::string& line : h.logLines()) {
      if (line.find("Failed to parse HTTP header") != std::string::npos && reason.empty() &&
          line.find("\"HTTP/1.1\"") == std::string::npos) {
        reason = line.substr(20, line.size() - 21);  // without the time prefix and the LF
      }
    }
    ASSERT_FALSE(reason.empty());
    EXPECT_EQ(letters_json,
              std::vector<std::string>{util::DeadLetterQueue::toJSON(path, 3, reason, broken)})
        << "the response is no dead letter; the broken request is frame 3 of " << path;

    ASSERT_EQ(h.base.records().size(), 2u);
    std::vector<std::string> names = h.base.sink.origins();
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto identity = util::readFileIdentity(fd);
    ::close(fd);
    ASSERT_TRUE(identity.isOk());
    const std::string file = util::identityText(*identity);
    EXPECT_EQ(names, (std::vector<std::string>{file + ":1", file + ":4"}));
    if (run == 0) {
      first_names = names;
    } else {
      EXPECT_EQ(names, first_names);
    }
  }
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
