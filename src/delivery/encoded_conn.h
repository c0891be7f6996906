// An encoded connection: a share of the client connection, made for a registered encoder
// ("protobuf" for records, "json" for fingerprint documents).
#pragma once

#include <memory>
#include <string_view>

#include "delivery/nats_link.h"
#include "util/result.h"

namespace doz::delivery {

struct EncodedConn {
  std::shared_ptr<const NatsLink> link;
};

// Fails with "no encoder registered for '<name>'" for an unknown encoder, and with
// "nats: connection closed" when the connection is already closed.
util::Result<std::shared_ptr<const EncodedConn>> newEncodedConn(
    std::shared_ptr<const NatsLink> link, std::string_view encoder);

}  // namespace doz::delivery
