// The NATS gauges follow the client's own state: its disconnects, reconnects and close.
#include <gtest/gtest.h>

#include <memory>

#include "delivery/nats_connection.h"
#include "delivery/nats_dial.h"
#include "delivery/nats_link.h"
#include "delivery/sinks.h"
#include "support/log_capture.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "util/random.h"

namespace doz::delivery {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

TEST(NatsEvents, ConnectedGaugeIsZeroWhileTheClientReconnects) {
  test::LogCapture log;
  registerProtobufEncoder();
  test::NatsServer server;
  ASSERT_TRUE(server.ready());
  settings::Config config;
  config.NatsURL = server.url();
  pipeline::Metrics metrics;
  NatsConnection nats(natsOptionsOf(config), metrics, util::realClock());
  ASSERT_TRUE(nats.connect().isOk());
  auto sink = makeSink(config, nats, metrics, util::processRandom(), util::realClock());
  ASSERT_TRUE(sink.isOk());
  EXPECT_EQ(metrics.nats_connected.get(), 1);
  EXPECT_EQ((*sink)->unavailableReason(), "");

  server.stop();
  ASSERT_TRUE(waitUntil([&] { return metrics.nats_connected.get() == 0; }));
  EXPECT_TRUE(nats.connected()) << "the client still holds the connection and buffers";
  EXPECT_EQ((*sink)->unavailableReason(), "NATS is reconnecting");
  EXPECT_EQ(metrics.nats_reconnects.get(), 0u);

  // What the client now takes waits in its reconnect buffer, and counts as buffered.
  EXPECT_EQ(nats.bufferedBytes(), 0);
  size_t payload = 0;
  for (const char* url : {"/a", "/bb", "/ccc"}) {
    record::Request r;
    r.Url = url;
    r.Method = "GET";
    payload += r.Marshal()->size();
    EXPECT_TRUE((*sink)->offer(std::move(r)).accepted);
  }
  EXPECT_EQ(nats.bufferedBytes(), static_cast<int64_t>(payload));

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(waitUntil([&] { return metrics.nats_connected.get() == 1; }, 20s));
  EXPECT_EQ(metrics.nats_reconnects.get(), 1u);
  EXPECT_EQ((*sink)->unavailableReason(), "");
  EXPECT_TRUE(waitUntil([&] { return nats.bufferedBytes() == 0; })) << "sent after the reconnect";
}

TEST(NatsEvents, OnlyTheCurrentConnectionMovesTheGauge) {
  const std::string url = test::sharedNatsURL();
  settings::Config config;
  config.NatsURL = url;
  pipeline::Metrics metrics;
  auto events = std::make_shared<NatsLinkEvents>(&metrics, util::realClock());

  auto first = openNatsConnection(natsOptionsOf(config), false, events);
  ASSERT_TRUE(first.isOk()) << first.message();
  events->adopt(*first);
  EXPECT_EQ(metrics.nats_connected.get(), 1);
  auto second = openNatsConnection(natsOptionsOf(config), false, events);
  ASSERT_TRUE(second.isOk()) << second.message();
  events->adopt(*second);
  EXPECT_EQ(events.use_count(), 3) << "each open connection holds a share";

  // The replaced connection closes late: its closed callback (which lets go of its share)
  // must leave the gauge of the current one alone.
  natsConnection_Destroy(*first);
  ASSERT_TRUE(waitUntil([&] { return events.use_count() == 2; }));
  EXPECT_EQ(metrics.nats_connected.get(), 1);

  natsConnection_Close(*second);
  ASSERT_TRUE(waitUntil([&] { return metrics.nats_connected.get() == 0; }));

  // Once detached, a connection that closes reports nothing (the metrics may be gone).
  auto third = openNatsConnection(natsOptionsOf(config), false, events);
  ASSERT_TRUE(third.isOk()) << third.message();
  events->adopt(*third);
  EXPECT_EQ(metrics.nats_connected.get(), 1);
  events->detach();
  natsConnection_Destroy(*third);
  natsConnection_Destroy(*second);
  ASSERT_TRUE(waitUntil([&] { return events.use_count() == 1; }));
  EXPECT_EQ(metrics.nats_connected.get(), 1);
}

TEST(NatsEvents, FailedConnectKeepsNoShare) {
  settings::Config config;
  config.NatsURL = "nats://127.0.0.1:" + std::to_string(test::freePort());
  pipeline::Metrics metrics;
  auto events = std::make_shared<NatsLinkEvents>(&metrics, util::realClock());
  EXPECT_FALSE(openNatsConnection(natsOptionsOf(config), false, events).isOk());
  EXPECT_EQ(events.use_count(), 1);
}

}  // namespace
}  // namespace doz::delivery
