#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/nats_connection.h"
#include "delivery/sinks.h"
#include "support/log_capture.h"
#include "support/nats_server.h"
#include "support/nats_subscriber.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/log.h"
#include "util/random.h"

namespace doz::delivery {
namespace {

using namespace std::chrono_literals;
using test::NatsSubscriber;
using test::waitUntil;

using test::LogCapture;

record::Request sampleRequest(const std::string& url) {
  record::Request r;
  r.Url = url;
  r.IpSrc = "203.0.113.7";
  r.IpDst = "10.0.0.1";
  r.PortSrc = 51234;
  r.PortDst = 80;
  r.TcpSeq = 123456789;
  r.CreatedAt = 1765800000123456789;
  r.Method = "GET";
  r.Host = "example.com";
  r.Protocol = "HTTP/1.1";
  r.UserAgent = "curl/8.0";
  r.Via = "1.1 proxy";
  return r;
}

std::string wire(const record::Request& r) {
  auto bytes = r.Marshal();
  return std::string(bytes->begin(), bytes->end());
}

// Draws a fixed sequence of numbers, then repeats the last one.
class ScriptedRandom final : public util::Random {
 public:
  explicit ScriptedRandom(std::vector<uint64_t> draws) : draws_(std::move(draws)) {}
  uint64_t uniform(uint64_t n) override {
    const uint64_t v = draws_[std::min(next_, draws_.size() - 1)];
    ++next_;
    return v % n;
  }
  void seed(uint64_t) override {}

 private:
  std::vector<uint64_t> draws_;
  size_t next_ = 0;
};

// The NATS connection and the sink are built from config_ at first use, as the application
// builds them at start-up, so a test sets config_ first.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { registerProtobufEncoder(); }
  void TearDown() override { resetDelivery(); }

  // Made again when config_'s NATS settings changed since it was made (a test may try
  // several in turn).
  NatsConnection& nats() {
    const NatsOptions options = natsOptionsOf(config_);
    if (nats_ && options != nats_options_) resetDelivery();
    if (!nats_) {
      nats_options_ = options;
      nats_ = std::make_unique<NatsConnection>(options, metrics_, util::realClock());
    }
    return *nats_;
  }
  pipeline::Sink& sink() {
    if (!sink_) {
      auto made = makeSink(config_, nats(), metrics_, *random_, util::realClock());
      EXPECT_TRUE(made.isOk()) << made.message();
      sink_ = std::move(*made);
    }
    return *sink_;
  }
  util::Status connectToNATS() { return nats().connect(); }
  void startNatsWatchdog() { nats().startWatchdog(); }
  void startPeriodicNatsReconnect(int64_t period) { nats().startPeriodicReconnect(period); }
  bool natsConnected() { return nats().connected(); }
  bool flushDelivery(int64_t timeout) { return nats().flush(timeout); }
  util::Status publishJSON(std::string_view subject, std::string_view json) {
    return nats().publishJSON(subject, json);
  }
  void publishRequest(const std::string& subject, record::Request&& request) {
    EXPECT_EQ(subject, config_.NatsQueue);
    sink().offer(std::move(request), {});
  }
  // Stops the background tasks and drops the connection and the sink.
  void resetDelivery() {
    sink_.reset();
    nats_.reset();
  }

  // Publishes numbered records until one of them reaches `sub`.
  bool publishUntilReceived(NatsSubscriber& sub, std::chrono::milliseconds timeout = 20s) {
    int n = 0;
    return waitUntil(
        [&] {
          publishRequest(config_.NatsQueue, sampleRequest("/probe/" + std::to_string(n++)));
          return sub.count() > 0;
        },
        timeout);
  }

  settings::Config config_;
  pipeline::Metrics metrics_;
  util::Random* random_ = &util::processRandom();
  NatsOptions nats_options_;  // of nats_
  std::unique_ptr<NatsConnection> nats_;
  std::unique_ptr<pipeline::Sink> sink_;
};

TEST_F(DeliveryTest, PublishedBytesAreTheRecordsWireEncoding) {
  config_.NatsURL = test::sharedNatsURL();
  config_.NatsQueue = "delivery.bytes";
  test::NatsSubscriber sub(config_.NatsURL, config_.NatsQueue);
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(connectToNATS().isOk());
  EXPECT_TRUE(natsConnected());

  record::Request small = sampleRequest("/a?b=c");
  record::Request large = sampleRequest("/large");
  large.Cookie.assign(20000, 'k');  // larger than the per-thread encode buffer
  const std::string expected[] = {wire(small), wire(large)};
  publishRequest(config_.NatsQueue, std::move(small));
  publishRequest(config_.NatsQueue, std::move(large));
  EXPECT_TRUE(flushDelivery(2'000'000'000));
  std::vector<std::string> got = sub.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], expected[0]);
  EXPECT_EQ(got[1], expected[1]);
}

TEST_F(DeliveryTest, PublishJSONUsesTheSameConnection) {
  config_.NatsURL = test::sharedNatsURL();
  test::NatsSubscriber sub(config_.NatsURL, "fingerprints_vex");
  ASSERT_TRUE(sub.ok());
  EXPECT_FALSE(publishJSON("fingerprints_vex", "{}").isOk()) << "no connection yet";
  ASSERT_TRUE(connectToNATS().isOk());
  ASSERT_TRUE(publishJSON("fingerprints_vex", R"({"ip":"1.2.3.4"})").isOk());
  std::vector<std::string> got = sub.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"ip":"1.2.3.4"})");
}

TEST_F(DeliveryTest, ServerRestartIsBridgedByTheClientsOwnReconnect) {
  LogCapture log;
  test::NatsServer server;
  ASSERT_TRUE(server.ready());
  config_.NatsURL = server.url();
  config_.NatsQueue = "delivery.restart";
  ASSERT_TRUE(connectToNATS().isOk());
  startNatsWatchdog();

  server.stop();
  ASSERT_TRUE(server.start());
  test::NatsSubscriber sub(server.url(), config_.NatsQueue);
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE(publishUntilReceived(sub));
  EXPECT_TRUE(natsConnected());
  EXPECT_EQ(log.count("Reconnecting to NATS"), 0u) << log.all();
}

TEST_F(DeliveryTest, ClosedConnectionIsLoggedOnceAndReconnectedByTheWatchdog) {
  LogCapture log;
  config_.NatsURL = test::sharedNatsURL();
  config_.NatsQueue = "delivery.closed";
  config_.Trace = true;
  test::NatsSubscriber sub(config_.NatsURL, config_.NatsQueue);
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(connectToNATS().isOk());
  startNatsWatchdog();
  // Closes the connection for good every 300 ms, as the periodic reconnect does.
  startPeriodicNatsReconnect(300'000'000);

  const std::string reconnecting = "Reconnecting to NATS at " + config_.NatsURL + "\n";
  int n = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        publishRequest(config_.NatsQueue, sampleRequest("/r/" + std::to_string(n++)));
        return log.count(reconnecting) >= 2;
      },
      20s))
      << log.all();
  // Publishing resumes after each reconnect.
  size_t before = sub.count();
  ASSERT_TRUE(waitUntil([&] {
    publishRequest(config_.NatsQueue, sampleRequest("/after"));
    return sub.count() > before;
  }));
  resetDelivery();
  EXPECT_GE(log.count("reconnecting to NATS\n"), 2u);
  // Every close yields the same fixed error: one line for the whole run.
  EXPECT_EQ(log.count("nats: connection closed"), 1u) << log.all();
}

TEST_F(DeliveryTest, WatchdogRetriesEverySecondUntilTheServerIsBack) {
  LogCapture log;
  test::NatsServer server;
  ASSERT_TRUE(server.ready());
  config_.NatsURL = server.url();
  config_.NatsQueue = "delivery.retry";
  ASSERT_TRUE(connectToNATS().isOk());
  startNatsWatchdog();
  server.stop();
  startPeriodicNatsReconnect(500'000'000);

  const std::string reconnecting = "Reconnecting to NATS at " + config_.NatsURL + "\n";
  ASSERT_TRUE(waitUntil(
      [&] {
        publishRequest(config_.NatsQueue, sampleRequest("/while-down"));
        return log.count(reconnecting) >= 3;
      },
      20s))
      << log.all();
  EXPECT_FALSE(natsConnected());

  ASSERT_TRUE(server.start());
  NatsSubscriber sub(server.url(), config_.NatsQueue);
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE(publishUntilReceived(sub));
  resetDelivery();
  EXPECT_EQ(log.count("nats: connection closed"), 1u) << log.all();
  EXPECT_EQ(log.count("refused"), 0u) << "failed attempts are not logged";
}

TEST_F(DeliveryTest, ThousandIdenticalErrorsLeaveOneLineAndNoReconnect) {
  LogCapture log;
  config_.NatsURL = test::sharedNatsURL();
  config_.NatsQueue = "";
  ASSERT_TRUE(connectToNATS().isOk());
  startNatsWatchdog();
  for (int i = 0; i < 1000; ++i) publishRequest(config_.NatsQueue, sampleRequest("/x"));
  EXPECT_EQ(log.count("nats: invalid subject"), 1u) << log.all();
  EXPECT_EQ(log.count("Reconnecting"), 0u);
  EXPECT_TRUE(natsConnected());
}

TEST_F(DeliveryTest, FullReconnectBufferFailsWithTheBufferLimitErrorLoggedOnce) {
  LogCapture log;
  test::NatsServer server;
  ASSERT_TRUE(server.ready());
  config_.NatsURL = server.url();
  config_.NatsQueue = "delivery.buffer";
  ASSERT_TRUE(connectToNATS().isOk());
  startNatsWatchdog();
  server.stop();
  record::Request big = sampleRequest("/big");
  big.Cookie.assign(4096, 'c');
  // 8 MiB of reconnect buffer holds about two thousand of these.
  ASSERT_TRUE(waitUntil(
      [&] {
        for (int i = 0; i < 200; ++i) publishRequest(config_.NatsQueue, record::Request(big));
        return log.count("nats: outbound buffer limit exceeded") > 0;
      },
      20s))
      << log.all();
  for (int i = 0; i < 500; ++i) publishRequest(config_.NatsQueue, record::Request(big));
  EXPECT_EQ(log.count("nats: outbound buffer limit exceeded"), 1u);
  EXPECT_TRUE(natsConnected()) << "the client is still reconnecting on its own";
}

TEST_F(DeliveryTest, ConnectFailuresCarryTheClientsErrorText) {
  test::TempDir dir;
  test::NatsServer secured(0, {"--user", "bob", "--pass", "s3cret"});
  ASSERT_TRUE(secured.ready());
  const int closed_port = test::freePort();
  const std::string not_pem = dir.write("ca.pem", "not a certificate\n");
  struct Case {
    const char* name;
    std::string url, user, password, ca;
    std::string expected;
  } cases[] = {
      {"missing CA file with credentials", secured.url(), "bob", "s3cret", dir.file("none.pem"),
       "nats: error loading or parsing rootCA file: open " + dir.file("none.pem") +
           ": no such file or directory"},
      {"CA file without certificates", secured.url(), "bob", "s3cret", not_pem,
       "nats: failed to parse root certificate from \"" + not_pem + "\""},
      {"wrong password", secured.url(), "bob", "wrong", "", "nats: authorization violation"},
      {"no server listening", "nats://127.0.0.1:" + std::to_string(closed_port), "", "", "",
       "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused"},
      {"tls scheme against a server without TLS",
       "tls://" + test::sharedNatsURL().substr(std::string("nats://").size()), "", "", "",
       "nats: secure connection not available"},
      {"credentials inside the URL", "nats://bob:hunter2@127.0.0.1:" + std::to_string(closed_port),
       "", "", "",
       "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.NatsURL = c.url;
    config_.NatsUser = c.user;
    config_.NatsPassword = c.password;
    config_.NatsCA = c.ca;
    util::Status s = connectToNATS();
    ASSERT_FALSE(s.isOk());
    EXPECT_EQ(s.message(), c.expected);
    EXPECT_FALSE(natsConnected());
  }
}

TEST_F(DeliveryTest, CAWithoutUserAndPasswordIsIgnoredAndNotRead) {
  test::NatsServer secured(0, {"--user", "bob", "--pass", "s3cret"});
  ASSERT_TRUE(secured.ready());
  config_.NatsURL = secured.url();
  config_.NatsCA = "/nonexistent/ca.pem";
  config_.NatsUser = "bob";  // a user without a password counts as no credentials
  util::Status s = connectToNATS();
  ASSERT_FALSE(s.isOk());
  EXPECT_EQ(s.message(), "nats: authorization violation") << "the CA file must not be read";

  config_.NatsURL = test::sharedNatsURL();
  config_.NatsUser.clear();
  EXPECT_TRUE(connectToNATS().isOk());
}

TEST_F(DeliveryTest, UserAndPasswordReachTheServer) {
  test::NatsServer secured(0, {"--user", "bob", "--pass", "s3cret"});
  ASSERT_TRUE(secured.ready());
  config_.NatsURL = " " + secured.url() + " , ";  // blanks around parts are removed
  config_.NatsUser = "bob";
  config_.NatsPassword = "s3cret";
  EXPECT_TRUE(connectToNATS().isOk());
}

// A CA and a server certificate for 127.0.0.1 made with the openssl tool.
struct TestPKI {
  explicit TestPKI(const test::TempDir& dir) {
    auto run = [](const std::vector<std::string>& argv) {
      return test::runProcess(argv).exit_code == 0;
    };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> head, std::vector<std::string> tail) {
      head.insert(head.end(), ec.begin(), ec.end());
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    ca = dir.file("ca.pem");
    other_ca = dir.file("other-ca.pem");
    cert = dir.file("server.pem");
    key = dir.file("server.key");
    const std::string ext = dir.write("ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    ok = run(req({"openssl", "req", "-x509"}, {"-keyout", dir.file("ca.key"), "-out", ca, "-days",
                                               "1", "-subj", "/CN=doz test CA"})) &&
         run(req({"openssl", "req", "-x509"}, {"-keyout", dir.file("other.key"), "-out", other_ca,
                                               "-days", "1", "-subj", "/CN=other CA"})) &&
         run(req({"openssl", "req"},
                 {"-keyout", key, "-out", dir.file("server.csr"), "-subj", "/CN=127.0.0.1"})) &&
         run({"openssl", "x509", "-req", "-in", dir.file("server.csr"), "-CA", ca, "-CAkey",
              dir.file("ca.key"), "-CAcreateserial", "-out", cert, "-days", "1", "-extfile", ext});
  }
  bool ok = false;
  std::string ca, other_ca, cert, key;
};

TEST_F(DeliveryTest, TrustedCAMakesTLSMandatoryAndOnlyItsCertificatesAreTrusted) {
  if (!test::haveProgram("openssl")) GTEST_SKIP() << "the openssl tool is not installed";
  test::TempDir dir;
  TestPKI pki(dir);
  ASSERT_TRUE(pki.ok);
  test::NatsServer server(0, {"--tls", "--tlscert", pki.cert, "--tlskey", pki.key, "--user", "bob",
                              "--pass", "s3cret"});
  ASSERT_TRUE(server.ready());
  config_.NatsURL = server.url();
  config_.NatsUser = "bob";
  config_.NatsPassword = "s3cret";

  config_.NatsCA = pki.other_ca;
  util::Status untrusted = connectToNATS();
  ASSERT_FALSE(untrusted.isOk());
  EXPECT_EQ(untrusted.message().find("s3cret"), std::string::npos);

  config_.NatsCA.clear();
  util::Status system_roots = connectToNATS();
  ASSERT_FALSE(system_roots.isOk()) << "the test CA is not among the system's roots";
  EXPECT_EQ(system_roots.message().find("s3cret"), std::string::npos);

  config_.NatsCA = pki.ca;
  util::Status trusted = connectToNATS();
  ASSERT_TRUE(trusted.isOk()) << trusted.message();
  EXPECT_TRUE(flushDelivery(2'000'000'000)) << "a round trip over the TLS connection";
}

TEST_F(DeliveryTest, WithoutConnectionRecordsAreDroppedAndOneInAHundredLogged) {
  LogCapture log;
  // Only the draws that come out 0 leave a line: the 2nd and the 5th of six drops.
  ScriptedRandom random({7, 0, 99, 42, 100, 3});
  random_ = &random;
  for (int i = 0; i < 6; ++i) publishRequest(config_.NatsQueue, sampleRequest("/drop"));
  EXPECT_EQ(log.count("nats connection is not available"), 2u) << log.all();
  EXPECT_EQ(metrics_.dropped[static_cast<size_t>(pipeline::DropReason::NatsUnavailable)].get(), 6u);
  EXPECT_EQ(sink().settledThrough(), 6u) << "a dropped record is settled too";
}

TEST_F(DeliveryTest, SinkIsChosenOnceLogServiceThenRPCThenNATS) {
  config_.NatsURL = test::sharedNatsURL();
  ASSERT_TRUE(connectToNATS().isOk());
  struct Case {
    const char* name;
    std::string key, rpc_address;
    pipeline::SinkKind kind;
  } cases[] = {
      {"key wins over the RPC address", "k", "127.0.0.1:1", pipeline::SinkKind::LogService},
      {"RPC address wins over NATS", "", "127.0.0.1:1", pipeline::SinkKind::Rpc},
      {"NATS otherwise", "", "", pipeline::SinkKind::Nats},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.AccessWatchKey = c.key;
    config_.LogServiceURL = "https://127.0.0.1:1";
    config_.RPCAddress = c.rpc_address;
    auto made = makeSink(config_, nats(), metrics_, *random_, util::realClock());
    ASSERT_TRUE(made.isOk()) << made.message();
    EXPECT_EQ((*made)->kind(), c.kind);
  }
}

TEST_F(DeliveryTest, RPCSinkPublishesNothingOnNATS) {
  config_.NatsURL = test::sharedNatsURL();
  config_.NatsQueue = "delivery.order";
  config_.RPCAddress = "127.0.0.1:1";
  test::NatsSubscriber sub(config_.NatsURL, config_.NatsQueue);
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(connectToNATS().isOk());
  for (int i = 0; i < 10; ++i) publishRequest(config_.NatsQueue, sampleRequest("/one"));
  EXPECT_TRUE(flushDelivery(2'000'000'000));
  EXPECT_EQ(sub.count(), 0u) << "nothing may reach NATS while another sink is configured";
  EXPECT_EQ(sink().kind(), pipeline::SinkKind::Rpc);
}

}  // namespace
}  // namespace doz::delivery
