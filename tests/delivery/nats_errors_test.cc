#include "delivery/nats_errors.h"

#include <gtest/gtest.h>

namespace doz::delivery {
namespace {

TEST(NatsErrors, PublishStatusesMapToTheClientTexts) {
  struct Case {
    natsStatus status;
    const char* text;
  } cases[] = {
      {NATS_CONNECTION_CLOSED, "nats: connection closed"},
      {NATS_INVALID_SUBJECT, "nats: invalid subject"},
      {NATS_INSUFFICIENT_BUFFER, "nats: outbound buffer limit exceeded"},
      {NATS_MAX_PAYLOAD, "nats: maximum payload exceeded"},
      {NATS_CONNECTION_AUTH_FAILED, "nats: authorization violation"},
      {NATS_NO_SERVER, "nats: no servers available for connection"},
      {NATS_TIMEOUT, "nats: timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NatsError e = natsErrorFromStatus(c.status);
    EXPECT_EQ(e.text, c.text);
    EXPECT_NE(e.code, NatsErrorCode::Dynamic);
  }
}

TEST(NatsErrors, FixedErrorsAreSameByIdentityDynamicOnesNever) {
  NatsError closed1 = natsErrorFromStatus(NATS_CONNECTION_CLOSED);
  NatsError closed2 = natsErrorFromStatus(NATS_CONNECTION_CLOSED);
  closed2.generation = 9;  // from another connection: still the same error
  EXPECT_TRUE(sameError(closed1, closed2));
  EXPECT_FALSE(sameError(closed1, natsErrorFromStatus(NATS_INVALID_SUBJECT)));

  NatsError dyn1{NatsErrorCode::Dynamic, "nats: x", 0};
  NatsError dyn2 = dyn1;
  EXPECT_FALSE(sameError(dyn1, dyn2)) << "errors with per-call detail always count as new";
}

TEST(NatsErrors, UnlistedStatusKeepsTheClientsDetailText) {
  NatsError e = natsErrorFromStatus(NATS_PROTOCOL_ERROR);
  EXPECT_EQ(e.code, NatsErrorCode::Dynamic);
  EXPECT_EQ(e.text.rfind("nats: ", 0), 0u);
  EXPECT_GT(e.text.size(), 6u);
}

}  // namespace
}  // namespace doz::delivery
