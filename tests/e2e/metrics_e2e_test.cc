// The metrics and health endpoint of a running sensor, read over real HTTP while a real
// nats-server comes and goes, and the live view of dozorovudid-tap on it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/http_client.h"
#include "support/nats_server.h"
#include "support/nats_subscriber.h"
#include "support/process.h"
#include "support/promtool.h"
#include "support/temp_dir.h"

namespace doz::test {
namespace {

using namespace std::chrono_literals;

constexpr char kFormat[] = R"($remote_addr - $remote_user [$time_local] "$request" $status)";

std::string logLine(const std::string& path) {
  return "192.0.2.1 - - [15/Dec/2026:10:00:00 +0000] \"GET " + path + " HTTP/1.1\" 200\n";
}

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

// Scrapes of /metrics, every answer checked by promtool (when it is installed) and for a
// secret that must never show.
class Scraper {
 public:
  explicit Scraper(int port, std::string secret = "") : port_(port), secret_(std::move(secret)) {}

  // The sum of the samples of `family` (all its label values); nothing without an answer.
  std::optional<double> sum(const std::string& family) {
    const HttpReply reply = httpGet("127.0.0.1", port_, "/metrics");
    if (reply.status != 200) return std::nullopt;
    check(reply.body);
    std::istringstream lines(reply.body);
    double total = 0;
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(family)) continue;
      const char next = line.size() > family.size() ? line[family.size()] : '\0';
      if (next != ' ' && next != '{') continue;
      total += std::stod(line.substr(line.rfind(' ') + 1));
      found = true;
    }
    return found ? std::optional<double>(total) : std::nullopt;
  }
  double value(const std::string& family) { return sum(family).value_or(-1); }

  HttpReply health() { return httpGet("127.0.0.1", port_, "/healthz"); }

  size_t checked() const { return checked_; }

 private:
  void check(const std::string& body) {
    if (!secret_.empty()) {
      EXPECT_EQ(body.find(secret_), std::string::npos) << body;
    }
    if (!havePromtool()) return;
    const RunResult r = promtoolCheck(body);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << body;
    ++checked_;
  }
  int port_;
  std::string secret_;
  size_t checked_ = 0;
};

TEST(Metrics, FollowedLogCountersAndHealthFollowTheNatsServer) {
  NatsServer server;
  ASSERT_TRUE(server.ready());
  const std::string subject = "e2e.metrics";
  NatsSubscriber sub(server.url(), subject);
  ASSERT_TRUE(sub.ok());
  TempDir dir;
  const std::string log = dir.write("access.log", "");
  const int port = freePort();
  // The server has no accounts and ignores the credentials; they must not show in a metric.
  const std::string password = "pw-never-shown";
  BackgroundProcess sensor({builtProgram("dozorovudid"), "-nats-url", server.url(), "-nats-queue",
                            subject, "-nats-user", "sensor", "-nats-password", password,
                            "-nginx-log", log, "-nginx-format", kFormat, "-metrics-address",
                            "127.0.0.1:" + std::to_string(port)});
  Scraper scrape(port, password);
  // The follower starts at the end of the file: probe until one line has become a record.
  ASSERT_TRUE(waitUntil(
      [&] {
        append(log, logLine("/probe"));
        return scrape.value("dozorovudid_records_total") >= 1;
      },
      20s))
      << sensor.err();
  // Probes may still be unread: once the record of a last marker line has arrived, every line
  // before it has been read and counted.
  append(log, logLine("/marker"));
  ASSERT_TRUE(waitUntil([&] {
    for (const std::string& m : sub.messages()) {
      if (m.find("/marker") != std::string::npos) return true;
    }
    return false;
  })) << sensor.err();
  ASSERT_TRUE(waitUntil([&] { return scrape.health().status == 200; })) << sensor.err();
  EXPECT_EQ(scrape.health().body, "ok\n");
  const double lines0 = scrape.value("dozorovudid_log_lines_total");
  const double records0 = scrape.value("dozorovudid_records_total");
  const double bytes0 = scrape.value("dozorovudid_log_bytes_read_total");

  std::string batch;
  for (int i = 0; i < 10; ++i) batch += logLine("/up/" + std::to_string(i));
  batch += "not an access log line\nneither is this\n";
  append(log, batch);
  ASSERT_TRUE(waitUntil([&] { return scrape.value("dozorovudid_log_lines_total") == lines0 + 12; }))
      << sensor.err();
  EXPECT_EQ(scrape.value("dozorovudid_records_total"), records0 + 10);
  EXPECT_EQ(scrape.value("dozorovudid_log_lines_unparsed_total"), 2);
  EXPECT_EQ(scrape.value("dozorovudid_log_bytes_read_total"),
            bytes0 + static_cast<double>(batch.size()));
  EXPECT_EQ(scrape.value("dozorovudid_records_delivered_total"),
            scrape.value("dozorovudid_records_total"));
  EXPECT_EQ(scrape.value("dozorovudid_records_dropped_total"), 0);
  EXPECT_EQ(scrape.value("dozorovudid_nats_connected"), 1);
  EXPECT_GE(sub.waitFor(static_cast<size_t>(records0 + 10)).size(),
            static_cast<size_t>(records0 + 10));

  // The live view shows the same, with the health.
  const RunResult top =
      runProcess({builtProgram("dozorovudid-tap"), "-top",
                  "http://127.0.0.1:" + std::to_string(port), "-top-iterations", "2"},
                 "", 30s);
  EXPECT_EQ(top.exit_code, 0) << top.err;
  EXPECT_NE(top.out.find("\x1b[H\x1b[2J"), std::string::npos) << "redrawn in place";
  EXPECT_NE(top.out.find("health: 200 ok"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("built"), std::string::npos) << top.out;

  server.stop();
  ASSERT_TRUE(waitUntil([&] { return scrape.health().status == 503; })) << sensor.err();
  EXPECT_EQ(scrape.health().body, "NATS is reconnecting\n");
  EXPECT_EQ(scrape.value("dozorovudid_nats_connected"), 0);
  std::string down;
  for (int i = 0; i < 5; ++i) down += logLine("/down/" + std::to_string(i));
  append(log, down);
  ASSERT_TRUE(waitUntil([&] { return scrape.value("dozorovudid_records_total") == records0 + 15; }))
      << sensor.err();
  // No record goes uncounted: each was delivered (the client buffers while it reconnects)
  // or dropped.
  EXPECT_EQ(scrape.value("dozorovudid_records_total"),
            scrape.value("dozorovudid_records_delivered_total") +
                scrape.value("dozorovudid_records_dropped_total"));
  EXPECT_GT(scrape.value("dozorovudid_nats_buffered_bytes"), 0) << "held for the reconnect";

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(waitUntil([&] { return scrape.health().status == 200; }, 30s)) << sensor.err();
  EXPECT_EQ(scrape.value("dozorovudid_nats_connected"), 1);
  EXPECT_GE(scrape.value("dozorovudid_nats_reconnects_total"), 1);
  EXPECT_EQ(sensor.stop(), 0) << sensor.err();
  if (!havePromtool()) GTEST_SKIP() << "promtool is not installed: scrapes were not checked";
  EXPECT_GT(scrape.checked(), 0u);
}

// A listener on a free loopback port, so that the sensor finds its port taken.
class Occupied {
 public:
  Occupied() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 1) == 0) {
      socklen_t len = sizeof addr;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Occupied() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Metrics, UnusableAddressIsAStartErrorWithStatus1) {
  Occupied taken;
  ASSERT_NE(taken.port(), 0);
  TempDir dir;
  const std::string log = dir.write("access.log", "");
  const std::string in_use = "127.0.0.1:" + std::to_string(taken.port());
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {in_use, "listen tcp " + in_use + ": bind: address already in use"},
      {"127.0.0.1", "metrics address \"127.0.0.1\": missing port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const RunResult r =
        runProcess({builtProgram("dozorovudid"), "-nats-url", sharedNatsURL(), "-nginx-log", log,
                    "-nginx-format", kFormat, "-metrics-address", c.address});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

// The sensor captures its own metrics endpoint's traffic on lo: each scrape is an HTTP
// request (a record) and each answer a segment that is no request (a parse failure).
TEST(Metrics, LiveCaptureOnLoopbackCountsFramesAndIsHealthy) {
  if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  const int port = freePort();
  const std::string p = std::to_string(port);
  BackgroundProcess sensor({builtProgram("dozorovudid"), "-nats-url", sharedNatsURL(),
                            "-nats-queue", "e2e.metrics.live", "-live", "-interface", "lo",
                            "-filter", "tcp port " + p, "-metrics-address", "127.0.0.1:" + p});
  Scraper scrape(port);
  ASSERT_TRUE(waitUntil([&] { return scrape.health().status == 200; }, 20s)) << sensor.err();
  EXPECT_EQ(scrape.value("dozorovudid_capture_open"), 1);
  ASSERT_TRUE(waitUntil([&] { return scrape.value("dozorovudid_records_total") >= 3; }, 20s))
      << sensor.err();
  EXPECT_GT(scrape.value("dozorovudid_packets_total"), 3);
  EXPECT_GE(scrape.value("dozorovudid_parse_failures_total"), 1) << "the answers";
  EXPECT_EQ(scrape.value("dozorovudid_packets_kernel_dropped_total"), 0);
  EXPECT_EQ(sensor.stop(), 0) << sensor.err();
}

}  // namespace
}  // namespace doz::test
