#include "delivery/sinks.h"

#include <span>
#include <utility>

#include "delivery/jetstream_sink.h"
#include "delivery/record_encoding.h"
#include "util/log.h"

namespace doz::delivery {
namespace {

using pipeline::DropReason;
using pipeline::Offered;
using pipeline::SinkKind;

}  // namespace

NatsSink::NatsSink(NatsConnection& nats, std::string subject, pipeline::Metrics& metrics,
                   util::Random& random)
    : nats_(nats), subject_(std::move(subject)), metrics_(metrics), random_(random) {}

Offered NatsSink::offer(record::Request&& request, pipeline::RecordOrigin origin) {
  std::unique_ptr<uint8_t[]> large;
  return offerEncoded(encodeRecord(request, large), origin);
}

Offered NatsSink::offerEncoded(std::span<const uint8_t> encoding, pipeline::RecordOrigin) {
  Offered result{.sequence = offered_.fetch_add(1, std::memory_order_acq_rel) + 1};
  if (!nats_.connected()) {
    result.reason = DropReason::NatsUnavailable;
    if (random_.uniform(100) == 0) util::logLine("nats connection is not available");
  } else if (nats_.publish(subject_.c_str(), encoding)) {
    result.accepted = true;
    last_size_.store(encoding.size(), std::memory_order_relaxed);
  } else {
    result.reason = DropReason::PublishError;
  }
  if (result.accepted) {
    metrics_.countDelivered(SinkKind::Nats);
  } else {
    metrics_.countDrop(result.reason);
  }
  return result;
}

uint64_t NatsSink::drain(int64_t timeout_nanos) {
  if (nats_.flush(timeout_nanos)) return 0;
  const int64_t buffered = nats_.bufferedBytes();
  if (buffered <= 0) return 0;
  const uint64_t size = last_size_.load(std::memory_order_relaxed);
  if (size == 0) return 0;
  const uint64_t left = (static_cast<uint64_t>(buffered) + size - 1) / size;
  metrics_.dropped[static_cast<size_t>(DropReason::NotDrained)].add(left);
  return left;
}

std::string NatsSink::unavailableReason() const {
  if (!nats_.connected()) return "NATS is not connected";
  if (metrics_.nats_connected.get() == 0) return "NATS is reconnecting";
  return {};
}

RpcSink::RpcSink(std::unique_ptr<VexRPC> client, pipeline::Metrics& metrics)
    : client_(std::move(client)), metrics_(metrics) {}

Offered RpcSink::offer(record::Request&& request, pipeline::RecordOrigin) {
  return queued(client_->offer(std::move(request)));
}

Offered RpcSink::offerEncoded(std::span<const uint8_t> encoding, pipeline::RecordOrigin) {
  return queued(client_->offerEncoded(encoding));
}

Offered RpcSink::queued(bool accepted) {
  Offered result{.sequence = offered_.fetch_add(1, std::memory_order_acq_rel) + 1};
  result.accepted = accepted;
  if (!result.accepted) {
    result.reason = DropReason::RpcQueueFull;
    metrics_.countDrop(result.reason);
  }
  return result;
}

uint64_t RpcSink::drain(int64_t timeout_nanos) {
  if (client_->drain(timeout_nanos)) return 0;
  const uint64_t left = client_->unsettled();
  metrics_.dropped[static_cast<size_t>(DropReason::NotDrained)].add(left);
  return left;
}

LogServiceSink::LogServiceSink(std::unique_ptr<LogService> service, pipeline::Metrics& metrics)
    : service_(std::move(service)), metrics_(metrics) {}

Offered LogServiceSink::offer(record::Request&& request, pipeline::RecordOrigin) {
  Offered result{.sequence = offered_.fetch_add(1, std::memory_order_acq_rel) + 1};
  result.accepted = service_->writeLogToWatch(request);
  if (result.accepted) {
    metrics_.countDelivered(SinkKind::LogService);
  } else {
    result.reason = DropReason::LogServiceError;
    metrics_.countDrop(result.reason);
  }
  return result;
}

uint64_t LogServiceSink::drain(int64_t timeout_nanos) {
  service_->abortAfter(timeout_nanos);
  return 0;
}

util::Status checkSinkChoice(const settings::Config& config) {
  if (config.NatsStream.empty()) return {};
  if (!config.AccessWatchKey.empty()) {
    return util::makeError(
        "-nats-stream cannot be used with -access-watch-key: records would go to the log "
        "service, not to the stream",
        util::ErrorKind::Usage);
  }
  if (!config.RPCAddress.empty()) {
    return util::makeError(
        "-nats-stream cannot be used with -rpc-address: records would go to the RPC service, "
        "not to the stream",
        util::ErrorKind::Usage);
  }
  return checkStreamSettings(config);
}

util::Result<std::unique_ptr<pipeline::Sink>> makeSink(const settings::Config& config,
                                                       NatsConnection& nats,
                                                       pipeline::Metrics& metrics,
                                                       util::Random& random) {
  if (util::Status s = checkSinkChoice(config); !s) return s.error();
  if (!config.AccessWatchKey.empty()) {
    auto service = LogService::create(config);
    if (!service) return service.error();
    return std::unique_ptr<pipeline::Sink>(
        std::make_unique<LogServiceSink>(std::move(*service), metrics));
  }
  if (!config.RPCAddress.empty()) {
    VexRPCOptions options;
    options.random = &random;
    options.metrics = &metrics;
    auto client = VexRPC::NewVexRPC(config.RPCAddress, options);
    if (!client) return client.error();
    return std::unique_ptr<pipeline::Sink>(std::make_unique<RpcSink>(std::move(*client), metrics));
  }
  if (!config.NatsStream.empty()) {
    auto sink = JetStreamSink::create(nats, config, metrics, random);
    if (!sink) return sink.error();
    return std::unique_ptr<pipeline::Sink>(std::move(*sink));
  }
  return std::unique_ptr<pipeline::Sink>(
      std::make_unique<NatsSink>(nats, config.NatsQueue, metrics, random));
}

}  // namespace doz::delivery
