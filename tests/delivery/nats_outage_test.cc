// What the log says of the NATS connection: one line when it is lost, one when it is back
// (with the outage's length and what was buffered meanwhile), a hint when no server answers
// at all; and the servers' endpoints are known to the live capture before any dial.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <regex>

#include "delivery/delivery_options.h"
#include "delivery/nats_connection.h"
#include "delivery/nats_dial.h"
#include "delivery/nats_link.h"
#include "support/log_capture.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "util/sink_endpoints.h"

namespace doz::delivery {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

constexpr std::array<uint8_t, 4> kLoopback{127, 0, 0, 1};

TEST(NatsOutage, LossAndReturnAreLoggedOnceEachWithTheOutageAndTheBufferedBytes) {
  test::LogCapture log;
  registerProtobufEncoder();
  test::NatsServer server(0, {"--user", "u", "--pass", "s3cr3t"});
  ASSERT_TRUE(server.ready());
  settings::Config config;
  config.NatsURL = server.url();
  config.NatsUser = "u";
  config.NatsPassword = "s3cr3t";
  pipeline::Metrics metrics;
  NatsConnection nats(natsOptionsOf(config), metrics, util::realClock());
  ASSERT_TRUE(nats.connect().isOk());
  EXPECT_TRUE(util::sinkEndpoints().contains(kLoopback, static_cast<uint16_t>(server.port())));

  const std::string lost = "lost the NATS connection to " + server.url() +
                           ": reconnecting, records are buffered meanwhile (up to 8 MiB)\n";
  server.stop();
  ASSERT_TRUE(waitUntil([&] { return log.count(lost) == 1; })) << log.all();
  const uint8_t payload[100] = {};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(nats.publish("outage", payload));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(waitUntil([&] { return log.count("reconnected to NATS") == 1; }, 20s)) << log.all();

  const std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 2u) << log.all();
  EXPECT_EQ(lines[0], lost);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines[1], m,
      std::regex("reconnected to NATS at " + server.url() +
                 R"( after (\d+\.\d)s: 300 bytes of records buffered meanwhile\n)")))
      << lines[1];
  EXPECT_GE(std::stod(m[1]), 1.0) << "the outage lasted at least the pause";
  EXPECT_EQ(log.all().find("s3cr3t"), std::string::npos);
}

TEST(NatsOutage, AConnectionClosedOnPurposeIsNotLost) {
  test::LogCapture log;
  settings::Config config;
  config.NatsURL = test::sharedNatsURL();
  pipeline::Metrics metrics;
  auto events = std::make_shared<NatsLinkEvents>(&metrics, util::realClock());
  auto conn = openNatsConnection(natsOptionsOf(config), false, events);
  ASSERT_TRUE(conn.isOk()) << conn.message();
  events->adopt(*conn);
  natsConnection_Close(*conn);
  // The closed callback, the last of them, lets go of its share.
  ASSERT_TRUE(waitUntil([&] { return events.use_count() == 1; }));
  natsConnection_Destroy(*conn);
  EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST(NatsOutage, NoServerAtAllKeepsTheDialErrorAndAddsWhatToCheck) {
  const std::string address = "127.0.0.1:" + std::to_string(test::freePort());
  settings::Config config;
  config.NatsURL = "nats://" + address;
  pipeline::Metrics metrics;
  NatsConnection nats(natsOptionsOf(config), metrics, util::realClock());
  const util::Status connected = nats.connect();
  ASSERT_FALSE(connected.isOk());
  EXPECT_EQ(connected.message(), "dial tcp " + address + ": connect: connection refused");
  EXPECT_EQ(nats.failureHint(),
            "no NATS server answers at " + address + ": check -nats-url, or start nats-server");
}

}  // namespace
}  // namespace doz::delivery
