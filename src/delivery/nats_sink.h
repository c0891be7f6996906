// The plain NATS sink: fire and forget (fire_and_forget_sink.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "delivery/fire_and_forget_sink.h"
#include "delivery/nats_connection.h"
#include "util/random.h"

namespace doz::delivery {

// Publishes each record's protobuf encoding on the subject through the NATS connection.
// While the connection is down the record is dropped, and about one drop in a hundred
// (drawn from `random`) logs "nats connection is not available".
class NatsSink final : public FireAndForgetSink {
 public:
  NatsSink(NatsConnection& nats, std::string subject, pipeline::Metrics& metrics,
           util::Random& random);

  pipeline::SinkKind kind() const override { return pipeline::SinkKind::Nats; }
  pipeline::Offered offer(record::Request&& request, pipeline::RecordOrigin origin) override;
  bool takesEncoding() const override { return true; }
  pipeline::Offered offerEncoded(std::span<const uint8_t> encoding,
                                 pipeline::RecordOrigin origin) override;
  // Flushes the client; on expiry, the records still buffered (estimated from the client's
  // buffered bytes and the size of the last record published).
  uint64_t drain(int64_t timeout_nanos) override;
  std::string unavailableReason() const override;

 private:
  NatsConnection& nats_;
  const std::string subject_;
  util::Random& random_;
  std::atomic<uint64_t> last_size_{0};  // bytes of the last record published
};

}  // namespace doz::delivery
