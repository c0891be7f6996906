// The choice among every sink a run can have.
//
// Which sink a run uses is decided once, at start-up: the log service when AccessWatchKey is
// set, else the RPC client when RPCAddress is set, else NATS: through the JetStream stream
// NatsStream with acknowledgements when it is set (delivery/jetstream_sink.h), else plain
// (delivery/nats_sink.h). The log service and RPC sinks are in log_service_sink.h and
// rpc_sink.h.
#pragma once

#include <memory>

#include "delivery/delivery_options.h"
#include "delivery/log_service_sink.h"
#include "delivery/nats_connection.h"
#include "delivery/nats_sink.h"
#include "delivery/rpc_sink.h"
#include "pipeline/metrics.h"
#include "pipeline/sink.h"
#include "settings/config.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/result.h"

namespace doz::delivery {

// Whether the settings choose a sink without contradiction: NatsStream asks for the NATS
// sink, so it cannot go together with AccessWatchKey or RPCAddress, whose sinks would win;
// and its settings must be usable (checkStreamSettings). The error is one log line.
util::Status checkSinkChoice(const settings::Config& config);

// Builds the run's sink in the fixed order; with NatsStream set (and no contradiction, see
// checkSinkChoice), the JetStream sink instead of the plain NATS one. `nats` must outlive
// the sink; it may be unconnected (only when AccessWatchKey is set). `clock` tells the
// sink's time and must outlive it. Errors: those of checkSinkChoice, the log service's
// settings, the RPC client's creation error text, or the stream's set-up
// (JetStreamSink::create).
util::Result<std::unique_ptr<pipeline::Sink>> makeSink(const settings::Config& config,
                                                       NatsConnection& nats,
                                                       pipeline::Metrics& metrics,
                                                       util::Random& random, util::Clock& clock);

}  // namespace doz::delivery
