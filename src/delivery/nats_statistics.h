// The client's own counts for one connection.
#pragma once

#include <nats/nats.h>

#include <cstdint>

namespace doz::delivery {

// The payload bytes the client has taken for publishing on `conn` (0 when it cannot say).
uint64_t outBytes(natsConnection* conn);

}  // namespace doz::delivery
