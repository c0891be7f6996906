// The RPC sink: fire and forget (fire_and_forget_sink.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "delivery/fire_and_forget_sink.h"
#include "delivery/rpc_client.h"

namespace doz::delivery {

// Offers each record to the RPC client's queue without waiting; a full queue drops it
// silently. A record counts as delivered when its call ends well.
class RpcSink final : public FireAndForgetSink {
 public:
  RpcSink(std::unique_ptr<VexRPC> client, pipeline::Metrics& metrics);

  pipeline::SinkKind kind() const override { return pipeline::SinkKind::Rpc; }
  pipeline::Offered offer(record::Request&& request, pipeline::RecordOrigin origin) override;
  bool takesEncoding() const override { return true; }
  pipeline::Offered offerEncoded(std::span<const uint8_t> encoding,
                                 pipeline::RecordOrigin origin) override;
  uint64_t drain(int64_t timeout_nanos) override;

  VexRPC& client() { return *client_; }

 private:
  // The offer's sequence number and outcome, counting a drop.
  pipeline::Offered queued(bool accepted);

  std::unique_ptr<VexRPC> client_;
};

}  // namespace doz::delivery
