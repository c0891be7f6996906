#include "delivery/nats_sink.h"

#include <memory>
#include <utility>

#include "delivery/record_encoding.h"
#include "util/log.h"

namespace doz::delivery {

using pipeline::DropReason;
using pipeline::Offered;

NatsSink::NatsSink(NatsConnection& nats, std::string subject, pipeline::Metrics& metrics,
                   util::Random& random)
    : FireAndForgetSink(metrics), nats_(nats), subject_(std::move(subject)), random_(random) {}

Offered NatsSink::offer(record::Request&& request, pipeline::RecordOrigin origin) {
  std::unique_ptr<uint8_t[]> large;
  return offerEncoded(encodeRecord(request, large), origin);
}

Offered NatsSink::offerEncoded(std::span<const uint8_t> encoding, pipeline::RecordOrigin) {
  Offered result = numberOffer();
  if (!nats_.connected()) {
    result.reason = DropReason::NatsUnavailable;
    if (random_.uniform(100) == 0) util::logLine("nats connection is not available");
  } else if (nats_.publish(subject_.c_str(), encoding)) {
    result.accepted = true;
    last_size_.store(encoding.size(), std::memory_order_relaxed);
  } else {
    result.reason = DropReason::PublishError;
  }
  return counted(result);
}

uint64_t NatsSink::drain(int64_t timeout_nanos) {
  if (nats_.flush(timeout_nanos)) return 0;
  const int64_t buffered = nats_.bufferedBytes();
  if (buffered <= 0) return 0;
  const uint64_t size = last_size_.load(std::memory_order_relaxed);
  if (size == 0) return 0;
  return notDrained((static_cast<uint64_t>(buffered) + size - 1) / size);
}

std::string NatsSink::unavailableReason() const {
  if (!nats_.connected()) return "NATS is not connected";
  if (metrics_.nats_connected.get() == 0) return "NATS is reconnecting";
  return {};
}

}  // namespace doz::delivery
