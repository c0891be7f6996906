// The fire-and-forget sinks, and the choice among every sink a run can have.
//
// Which sink a run uses is decided once, at start-up: the log service when AccessWatchKey is
// set, else the RPC client when RPCAddress is set, else NATS: through the JetStream stream
// NatsStream with acknowledgements when it is set (delivery/jetstream_sink.h), else plain.
// The three here are fire-and-forget: a record is settled as soon as offer() returns
// (delivered or dropped), waitForRoom() never waits, and a record that cannot be delivered is
// dropped, never retried.
//
// A record is settled by the time its offer() returns, so settledThrough() is the number of
// offers made. With one offering thread (every source but live capture) that is exactly
// "every record up to this number is settled".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "delivery/log_service.h"
#include "delivery/nats_connection.h"
#include "delivery/rpc_client.h"
#include "pipeline/metrics.h"
#include "pipeline/sink.h"
#include "settings/config.h"
#include "util/random.h"
#include "util/result.h"

namespace doz::delivery {

// Publishes each record's protobuf encoding on the subject through the NATS connection.
// While the connection is down the record is dropped, and about one drop in a hundred
// (drawn from `random`) logs "nats connection is not available".
class NatsSink final : public pipeline::Sink {
 public:
  NatsSink(NatsConnection& nats, std::string subject, pipeline::Metrics& metrics,
           util::Random& random);

  pipeline::SinkKind kind() const override { return pipeline::SinkKind::Nats; }
  pipeline::Offered offer(record::Request&& request, pipeline::RecordOrigin origin) override;
  bool takesEncoding() const override { return true; }
  pipeline::Offered offerEncoded(std::span<const uint8_t> encoding,
                                 pipeline::RecordOrigin origin) override;
  uint64_t settledThrough() const override { return offered_.load(std::memory_order_acquire); }
  // Flushes the client; on expiry, the records still buffered (estimated from the client's
  // buffered bytes and the size of the last record published).
  uint64_t drain(int64_t timeout_nanos) override;
  std::string unavailableReason() const override;

 private:
  NatsConnection& nats_;
  const std::string subject_;
  pipeline::Metrics& metrics_;
  util::Random& random_;
  std::atomic<uint64_t> offered_{0};
  std::atomic<uint64_t> last_size_{0};  // bytes of the last record published
};

// Offers each record to the RPC client's queue without waiting; a full queue drops it
// silently. A record counts as delivered when its call ends well.
class RpcSink final : public pipeline::Sink {
 public:
  RpcSink(std::unique_ptr<VexRPC> client, pipeline::Metrics& metrics);

  pipeline::SinkKind kind() const override { return pipeline::SinkKind::Rpc; }
  pipeline::Offered offer(record::Request&& request, pipeline::RecordOrigin origin) override;
  bool takesEncoding() const override { return true; }
  pipeline::Offered offerEncoded(std::span<const uint8_t> encoding,
                                 pipeline::RecordOrigin origin) override;
  uint64_t settledThrough() const override { return offered_.load(std::memory_order_acquire); }
  uint64_t drain(int64_t timeout_nanos) override;

  VexRPC& client() { return *client_; }

 private:
  // The offer's sequence number and outcome, counting a drop.
  pipeline::Offered queued(bool accepted);

  std::unique_ptr<VexRPC> client_;
  pipeline::Metrics& metrics_;
  std::atomic<uint64_t> offered_{0};
};

// Posts each record to the log-analysis service on the caller's thread (synchronous). A
// record counts as delivered when the service answered 2xx.
class LogServiceSink final : public pipeline::Sink {
 public:
  LogServiceSink(std::unique_ptr<LogService> service, pipeline::Metrics& metrics);

  pipeline::SinkKind kind() const override { return pipeline::SinkKind::LogService; }
  pipeline::Offered offer(record::Request&& request, pipeline::RecordOrigin origin) override;
  uint64_t settledThrough() const override { return offered_.load(std::memory_order_acquire); }
  // Nothing is buffered; an exchange still running is ended within the bound.
  uint64_t drain(int64_t timeout_nanos) override;
  // Ends exchanges still running `after_nanos` from now (used once a stop is requested).
  void abortAfter(int64_t after_nanos) { service_->abortAfter(after_nanos); }

 private:
  std::unique_ptr<LogService> service_;
  pipeline::Metrics& metrics_;
  std::atomic<uint64_t> offered_{0};
};

// Whether the settings choose a sink without contradiction: NatsStream asks for the NATS
// sink, so it cannot go together with AccessWatchKey or RPCAddress, whose sinks would win;
// and its settings must be usable (checkStreamSettings). The error is one log line.
util::Status checkSinkChoice(const settings::Config& config);

// Builds the run's sink in the fixed order; with NatsStream set (and no contradiction, see
// checkSinkChoice), the JetStream sink instead of the plain NATS one. `nats` must outlive
// the sink; it may be unconnected (only when AccessWatchKey is set). Errors: those of
// checkSinkChoice, the log service's settings, the RPC client's creation error text, or the
// stream's set-up (JetStreamSink::create).
util::Result<std::unique_ptr<pipeline::Sink>> makeSink(const settings::Config& config,
                                                       NatsConnection& nats,
                                                       pipeline::Metrics& metrics,
                                                       util::Random& random);

}  // namespace doz::delivery
