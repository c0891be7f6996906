#include "pipeline/sink.h"

#include <utility>

namespace doz::pipeline {

Offered Sink::offerEncoded(std::span<const uint8_t> encoding, RecordOrigin origin) {
  record::Request request;
  // The bytes come from Request::MarshalTo, so they decode.
  (void)request.Unmarshal(encoding);
  return offer(std::move(request), origin);
}

std::string_view dropReasonLabel(DropReason reason) {
  switch (reason) {
    case DropReason::NatsUnavailable:
      return "nats_unavailable";
    case DropReason::PublishError:
      return "publish_error";
    case DropReason::RpcQueueFull:
      return "rpc_queue_full";
    case DropReason::RpcError:
      return "rpc_error";
    case DropReason::LogServiceError:
      return "log_service_error";
    case DropReason::NotDrained:
      return "not_drained";
    case DropReason::StreamWindowFull:
      return "stream_window_full";
    case DropReason::Count:
      break;
  }
  return "unknown";
}

std::string_view sinkKindLabel(SinkKind kind) {
  switch (kind) {
    case SinkKind::Nats:
      return "nats";
    case SinkKind::Rpc:
      return "rpc";
    case SinkKind::LogService:
      return "log_service";
    case SinkKind::JetStream:
      return "jetstream";
    case SinkKind::Count:
      break;
  }
  return "unknown";
}

}  // namespace doz::pipeline
