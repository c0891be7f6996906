#include "delivery/rpc_sink.h"

#include <utility>

namespace doz::delivery {

using pipeline::Offered;

RpcSink::RpcSink(std::unique_ptr<VexRPC> client, pipeline::Metrics& metrics)
    : FireAndForgetSink(metrics), client_(std::move(client)) {}

Offered RpcSink::offer(record::Request&& request, pipeline::RecordOrigin) {
  return queued(client_->offer(std::move(request)));
}

Offered RpcSink::offerEncoded(std::span<const uint8_t> encoding, pipeline::RecordOrigin) {
  return queued(client_->offerEncoded(encoding));
}

Offered RpcSink::queued(bool accepted) {
  Offered result = numberOffer();
  result.accepted = accepted;
  if (!result.accepted) result.reason = pipeline::DropReason::RpcQueueFull;
  // The client counts the delivery when the call ends.
  return dropCounted(result);
}

uint64_t RpcSink::drain(int64_t timeout_nanos) {
  if (client_->drain(timeout_nanos)) return 0;
  return notDrained(client_->unsettled());
}

}  // namespace doz::delivery
