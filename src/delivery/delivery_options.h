// The one place the settings become the delivery objects' options: each object takes only
// what it uses.
#pragma once

#include "delivery/jetstream_stream.h"
#include "delivery/log_service.h"
#include "delivery/nats_options.h"
#include "settings/config.h"
#include "util/result.h"

namespace doz::delivery {

// NatsURL, NatsUser, NatsPassword, NatsCA and Trace.
NatsOptions natsOptionsOf(const settings::Config& config);

// NatsQueue (the subject), NatsStream and NatsStreamReplicas.
JetStreamOptions jetStreamOptionsOf(const settings::Config& config);

// AccessWatchKey, LogServiceURL and LogServiceCA.
LogServiceOptions logServiceOptionsOf(const settings::Config& config);

// checkLogServiceSettings of the settings' log-service options.
util::Status checkLogServiceSettings(const settings::Config& config);

}  // namespace doz::delivery
