#include "metrics_endpoint/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/promtool.h"

namespace doz::metrics_endpoint {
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

  explicit Served(const std::string& address = "127.0.0.1:0",
                  unsigned max_connections = kMaxConnections) {
    auto started = MetricsServer::start(
        address, {.metrics = &metrics,
                  .sink = &sink,
                  .info = {.version = "1.7.2", .source = "nginx tail", .sink = "nats"},
                  .refresh =
                      [this] {
                        ++refreshed;
                        metrics.nats_buffered_bytes.set(777);
                      },
                  .max_connections = max_connections});
    if (started) server = std::move(*started);
    error = started ? "" : started.message();
  }
  std::string error;
};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A non-blocking socket connected to 127.0.0.1:port, or -1 when the connection was not
// made within `within`.
int connectTo(int port, milliseconds within = milliseconds(1000)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  in4.sin_port = htons(static_cast<uint16_t>(port));
  in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&in4), sizeof in4) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, static_cast<int>(within.count())) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed the connection: the next read finds its end or a reset.
bool closedByServer(int fd) {
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// GET `path` from 127.0.0.1:port: the answer's status, or 0 when no whole answer arrived
// within `within` of the call.
int fetchStatusWithin(int port, const std::string& path, milliseconds within) {
  const Clock::time_point deadline = Clock::now() + within;
  const int fd = connectTo(port, within);
  if (fd < 0) return 0;
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string raw;
  bool ended = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
               static_cast<ssize_t>(request.size());
  for (Clock::time_point now = Clock::now(); !ended && now < deadline; now = Clock::now()) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1;
    if (::poll(&p, 1, static_cast<int>(left)) != 1) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      ::close(fd);
      return raw.starts_with("HTTP/1.") && raw.size() > 12 ? std::atoi(raw.c_str() + 9) : 0;
    } else if (errno != EINTR) {
      ended = true;
    }
  }
  ::close(fd);
  return 0;
}

// Clients that open a request and never finish it: the first half send a request line and
// then nothing, the second half trickle a request one byte every 100 ms. They connect
// without waiting (a full accept queue only delays them), and their thread sends each
// client's bytes once it is connected.
class SlowClients {
 public:
  SlowClients(int port, int count) {
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(static_cast<uint16_t>(port));
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&in4), sizeof in4);
      clients_.push_back({fd, i >= count / 2});
    }
    thread_ = std::jthread([this](std::stop_token stop) {
      const std::string line = "GET /healthz HTTP/1.1\r\n";
      const std::string slow = line + "X-Slow: ";
      while (!stop.stop_requested()) {
        for (Client& c : clients_) {
          if (!c.trickles && c.sent < line.size()) {
            const ssize_t n =
                ::send(c.fd, line.data() + c.sent, line.size() - c.sent, MSG_NOSIGNAL);
            if (n > 0) c.sent += static_cast<size_t>(n);
          } else if (c.trickles) {
            const char byte = c.sent < slow.size() ? slow[c.sent] : 'a';
            if (::send(c.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++c.sent;
          }
        }
        std::this_thread::sleep_for(milliseconds(100));
      }
    });
  }
  ~SlowClients() {
    thread_ = {};
    for (const Client& c : clients_) ::close(c.fd);
  }
  size_t size() const { return clients_.size(); }

 private:
  struct Client {
    int fd;
    bool trickles;
    size_t sent = 0;
  };
  std::vector<Client> clients_;  // touched only by thread_ once it runs
  std::jthread thread_;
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

TEST(MetricsServer, ConnectionLimitLeavesDescriptorsForTheRestOfTheProcess) {
  const struct {
    const char* name;
    uint64_t descriptors;
    unsigned wanted;
    unsigned limit;
  } cases[] = {
      {"ample descriptors: all wanted", 1u << 20, kMaxConnections, kMaxConnections},
      {"exactly enough", kMaxConnections + kReservedDescriptors, kMaxConnections, kMaxConnections},
      {"common soft limit: the reserve is kept", 1024, kMaxConnections,
       1024 - kReservedDescriptors},
      {"no more than the reserve: one", kReservedDescriptors, kMaxConnections, 1},
      {"tiny limit: one", 16, kMaxConnections, 1},
      {"fewer wanted than allowed", 1u << 20, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connectionLimitFor(c.descriptors, c.wanted), c.limit);
  }
}

TEST(MetricsServer, StartRaisesALowDescriptorLimitToFitTheConnections) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY &&
      before.rlim_max < kMaxConnections + kReservedDescriptors) {
    GTEST_SKIP() << "the hard descriptor limit is " << before.rlim_max;
  }
  rlimit low = before;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  rlimit during{};
  {
    Served s;
    EXPECT_TRUE(s.server) << s.error;
    if (s.server) {
      EXPECT_EQ(s.server->connectionLimit(), kMaxConnections);
    }
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &during), 0);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(during.rlim_cur, kMaxConnections + kReservedDescriptors);
}

TEST(MetricsServer, SlowClientsDoNotStarveTheHealthCheck) {
  Served s;
  ASSERT_TRUE(s.server) << s.error;
  s.metrics.source_running.set(1);
  SlowClients slow(s.server->port(), 300);
  ASSERT_EQ(slow.size(), 300u);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("fetch " + std::to_string(i));
    EXPECT_EQ(fetchStatusWithin(s.server->port(), "/healthz", milliseconds(1000)), 200);
  }
}

TEST(MetricsServer, SlowClientCannotHoldAConnectionPastTheRequestDeadline) {
  Served s;
  ASSERT_TRUE(s.server) << s.error;
  struct Client {
    const char* name;
    const char* first;  // sent on connecting
    bool trickles;      // then one byte of a header every 100 ms
    int fd = -1;
    Clock::duration closed_after = Clock::duration::max();
  };
  Client clients[] = {
      {"request line then nothing", "GET /healthz HTTP/1.1\r\n", false},
      {"one byte every 100 ms", "GET /healthz HTTP/1.1\r\nX-Slow: ", true},
  };
  const Clock::time_point start = Clock::now();
  for (Client& c : clients) {
    c.fd = connectTo(s.server->port());
    ASSERT_GE(c.fd, 0) << c.name;
    (void)::send(c.fd, c.first, std::strlen(c.first), MSG_NOSIGNAL);
  }
  const Clock::time_point give_up = start + kRequestDeadline + milliseconds(3000);
  for (int open = 2; open > 0 && Clock::now() < give_up;) {
    std::this_thread::sleep_for(milliseconds(100));
    open = 0;
    for (Client& c : clients) {
      if (c.closed_after != Clock::duration::max()) continue;
      if (c.trickles) (void)::send(c.fd, "a", 1, MSG_NOSIGNAL);
      if (closedByServer(c.fd)) {
        c.closed_after = Clock::now() - start;
      } else {
        ++open;
      }
    }
  }
  for (Client& c : clients) {
    SCOPED_TRACE(c.name);
    ::close(c.fd);
    EXPECT_NE(c.closed_after, Clock::duration::max()) << "still open after the deadline";
    EXPECT_GE(c.closed_after, kRequestDeadline) << "closed before its deadline";
  }
}

TEST(MetricsServer, AtTheLimitANewClientClosesTheOldestUnfinishedOne) {
  Served s("127.0.0.1:0", 4);
  ASSERT_TRUE(s.server) << s.error;
  s.metrics.source_running.set(1);
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(connectTo(s.server->port()));
    ASSERT_GE(silent.back(), 0);
    ASSERT_EQ(::send(silent.back(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  }
  EXPECT_EQ(fetchStatusWithin(s.server->port(), "/healthz", milliseconds(1000)), 200);
  const Clock::time_point give_up = Clock::now() + milliseconds(1000);
  while (!closedByServer(silent[0]) && Clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(closedByServer(silent[0])) << "the oldest waiting client was kept";
  for (size_t i = 1; i < silent.size(); ++i) {
    EXPECT_FALSE(closedByServer(silent[i])) << "client " << i << " was closed too";
  }
  for (const int fd : silent) ::close(fd);
}

}  // namespace
}  // namespace doz::metrics_endpoint
