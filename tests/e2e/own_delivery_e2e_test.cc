// A live capture on the interface that carries the sensor's own NATS connection: the client's
// CONNECT line, with the password in plain text, goes out again at every reconnect, and must
// reach no log line, no record and no dead letter. The outage is logged on the way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/nats_server.h"
#include "support/nats_subscriber.h"
#include "support/process.h"
#include "support/tiny_http_server.h"

namespace doz::test {
namespace {

using namespace std::chrono_literals;

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Segment by segment, and with every TCP stream reassembled.
class OwnDelivery : public ::testing::TestWithParam<bool> {};

TEST_P(OwnDelivery, LiveCaptureNeverReadsTheSensorsOwnNatsConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  const std::string secret = "pw-7f3a9c-never-shown";
  NatsServer server(0, {"--user", "u", "--pass", secret});
  ASSERT_TRUE(server.ready());
  TinyHttpServer http;
  ASSERT_NE(http.port(), 0);
  const std::string authed = "nats://u:" + secret + "@127.0.0.1:" + std::to_string(server.port());
  NatsSubscriber records(authed, "e2e.own.records");
  NatsSubscriber letters(authed, "e2e.own.dead");
  ASSERT_TRUE(records.ok() && letters.ok());

  std::vector<std::string> args{
      builtProgram("dozorovudid"),
      "-nats-url",
      server.url(),
      "-nats-user",
      "u",
      "-nats-password",
      secret,
      "-nats-queue",
      "e2e.own.records",
      "-dead-letter-subject",
      "e2e.own.dead",
      "-quiet=false",
      "-live",
      "-interface",
      "lo",
      "-filter",
      "tcp port " + std::to_string(server.port()) + " or tcp port " + std::to_string(http.port())};
  if (GetParam()) args.emplace_back("-reassemble");
  BackgroundProcess sensor(args);
  ASSERT_TRUE(waitUntil(
      [&] {
        return sensor.err().find("reading incoming HTTP requests on lo") != std::string::npos;
      },
      20s))
      << sensor.err();

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // A request becomes a record (sent again until one arrives: the subscriber may still be
    // reconnecting itself).
    const size_t before = records.count();
    int polls = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
          if (polls++ % 50 == 0) httpGet("127.0.0.1", http.port(), "/own-delivery/");
          return records.count() > before;
        },
        30s))
        << sensor.err();
    if (round == 3) break;
    // The server goes away and comes back: the client connects again and sends its CONNECT
    // line (user and password) on the captured interface.
    server.stop();
    ASSERT_TRUE(waitUntil([&] {
      return occurrences(sensor.err(), "lost the NATS connection to " + server.url()) ==
             static_cast<size_t>(round);
    })) << sensor.err();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(waitUntil(
        [&] {
          return occurrences(sensor.err(), "reconnected to NATS at " + server.url() + " after ") ==
                 static_cast<size_t>(round);
        },
        30s))
        << sensor.err();
  }
  EXPECT_EQ(sensor.stop(), 0) << sensor.err();

  const std::string log = sensor.err();
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_EQ(log.find("CONNECT"), std::string::npos) << "the sensor's own line was read: " << log;
  for (const std::string& r : records.messages()) {
    EXPECT_EQ(r.find(secret), std::string::npos);
    EXPECT_NE(r.find("/own-delivery/"), std::string::npos) << "only the requests became records";
  }
  for (const std::string& l : letters.messages()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  EXPECT_EQ(letters.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, OwnDelivery, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "Reassembled" : "PerSegment";
});

}  // namespace
}  // namespace doz::test
