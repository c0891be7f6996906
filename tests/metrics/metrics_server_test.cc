#include "metrics/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "support/http_client.h"
#include "support/promtool.h"

namespace doz::metrics {
namespace {

// A sink whose unavailable reason the test sets.
class ReasonSink final : public pipeline::Sink {
 public:
  pipeline::SinkKind kind() const override { return pipeline::SinkKind::Nats; }
  pipeline::Offered offer(record::Request&&, pipeline::RecordOrigin) override { return {}; }
  uint64_t settledThrough() const override { return 0; }
  uint64_t drain(int64_t) override { return 0; }
  std::string unavailableReason() const override {
    std::lock_guard lock(mutex_);
    return reason_;
  }
  void setReason(std::string reason) {
    std::lock_guard lock(mutex_);
    reason_ = std::move(reason);
  }

 private:
  mutable std::mutex mutex_;
  std::string reason_;  // guarded by mutex_
};

struct Served {
  pipeline::Metrics metrics;
  ReasonSink sink;
  std::atomic<int> refreshed{0};
  std::unique_ptr<MetricsServer> server;

  explicit Served(const std::string& address = "127.0.0.1:0") {
    auto started = MetricsServer::start(
        address, {.metrics = &metrics,
                  .sink = &sink,
                  .info = {.version = "1.7.2", .source = "nginx tail", .sink = "nats"},
                  .refresh = [this] {
                    ++refreshed;
                    metrics.nats_buffered_bytes.set(777);
                  }});
    if (started) server = std::move(*started);
    error = started ? "" : started.message();
  }
  std::string error;
};

TEST(MetricsServer, AnswersMetricsHealthAndNotFoundOverHttp) {
  Served s;
  ASSERT_TRUE(s.server) << s.error;
  const int port = s.server->port();
  ASSERT_NE(port, 0);
  s.metrics.records.add(3);

  const test::HttpReply metrics = test::httpGet("127.0.0.1", port, "/metrics");
  ASSERT_EQ(metrics.status, 200) << metrics.error;
  EXPECT_NE(metrics.headers.find("text/plain; version=0.0.4"), std::string::npos)
      << metrics.headers;
  EXPECT_NE(metrics.body.find("\ndozorovudid_records_total 3\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("\ndozorovudid_nats_buffered_bytes 777\n"), std::string::npos)
      << "the gauges are refreshed before the page is made";
  EXPECT_GE(s.refreshed.load(), 1);
  if (test::havePromtool()) {
    const test::RunResult check = test::promtoolCheck(metrics.body);
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  }

  struct Case {
    const char* name;
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"root", "GET", "/", 404},
      {"path below metrics", "GET", "/metrics/x", 404},
      {"similar prefix", "GET", "/metricsx", 404},
      {"other method", "POST", "/metrics", 404},
      {"query string ignored", "GET", "/metrics?x=1", 200},
      {"head of metrics", "HEAD", "/metrics", 200},
      {"health while not running", "GET", "/healthz", 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::httpRequest("127.0.0.1", port, c.method, c.path).status, c.status);
  }
}

TEST(MetricsServer, HealthNamesTheReasonAndRecovers) {
  Served s;
  ASSERT_TRUE(s.server) << s.error;
  const int port = s.server->port();

  test::HttpReply health = test::httpGet("127.0.0.1", port, "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "source is not running\n");

  s.metrics.source_running.set(1);
  health = test::httpGet("127.0.0.1", port, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  s.sink.setReason("NATS is reconnecting");
  health = test::httpGet("127.0.0.1", port, "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "NATS is reconnecting\n");

  s.sink.setReason("");
  EXPECT_EQ(test::httpGet("127.0.0.1", port, "/healthz").status, 200);
}

TEST(MetricsServer, ListensOnIPv6Loopback) {
  Served s("[::1]:0");
  if (!s.server && s.error.find("cannot assign") != std::string::npos) {
    GTEST_SKIP() << "no IPv6 loopback here: " << s.error;
  }
  ASSERT_TRUE(s.server) << s.error;
  EXPECT_EQ(test::httpGet("::1", s.server->port(), "/metrics").status, 200);
}

TEST(MetricsServer, PortInUseIsAStartError) {
  Served first;
  ASSERT_TRUE(first.server) << first.error;
  const std::string address = "127.0.0.1:" + std::to_string(first.server->port());
  Served second(address);
  EXPECT_FALSE(second.server);
  EXPECT_EQ(second.error, "listen tcp " + address + ": bind: address already in use");
}

TEST(MetricsServer, BadAddressesAreStartErrors) {
  const struct {
    const char* address;
    const char* error;
  } cases[] = {
      {"127.0.0.1", "metrics address \"127.0.0.1\": missing port"},
      {"127.0.0.1:", "metrics address \"127.0.0.1:\": invalid port \"\""},
      {"127.0.0.1:65536", "metrics address \"127.0.0.1:65536\": invalid port \"65536\""},
      {"127.0.0.1:9x", "metrics address \"127.0.0.1:9x\": invalid port \"9x\""},
      {"127.0.0.1:-1", "metrics address \"127.0.0.1:-1\": invalid port \"-1\""},
      {"::1:9100", "metrics address \"::1:9100\": too many colons in address"},
      {"[::1", "metrics address \"[::1\": missing ']' in address"},
      {"[::1]9100", "metrics address \"[::1]9100\": missing port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Served s(c.address);
    ASSERT_FALSE(s.server);
    EXPECT_EQ(s.error, c.error);
  }
}

TEST(MetricsServer, StoppingFreesThePort) {
  int port = 0;
  {
    Served s;
    ASSERT_TRUE(s.server) << s.error;
    port = s.server->port();
    ASSERT_EQ(test::httpGet("127.0.0.1", port, "/metrics").status, 200);
  }
  EXPECT_NE(test::httpGet("127.0.0.1", port, "/metrics").error, "");
  Served again("127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(again.server) << again.error;
}

}  // namespace
}  // namespace doz::metrics
