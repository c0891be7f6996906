// The one dispatch operation and the NATS link behind it.
//
// Process-wide state, set up once by the application on the main thread:
//   configureDelivery -> connectToNATS -> startPeriodicNatsReconnect -> startNatsWatchdog
// after which publishRequest may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "record/request.h"
#include "settings/config.h"
#include "util/result.h"

namespace doz::delivery {

// Registers the "protobuf" encoder; once, right after option parsing.
void registerProtobufEncoder();

// Stores the settings the delivery side reads (NATS URL, credentials, CA, Trace, key).
// The reference must outlive the process's use of delivery.
void configureDelivery(const settings::Config& config);

// Opens a new NATS connection with its protobuf and JSON encodings, replaces the
// process-wide references and sets natsConnected. The error text is the client's own.
util::Status connectToNATS();

// Background tasks; each owns a thread that lives as long as the process.
void startNatsWatchdog();
void startPeriodicNatsReconnect(int64_t period_nanos);

// Dispatches one record: log service, else RPC queue, else NATS, else dropped.
void publishRequest(const std::string& subject, record::Request&& request);

// Publishes a JSON document on the JSON connection; fails when there is none.
util::Status publishJSON(std::string_view subject, std::string_view json);

// Sinks installed by the application when configured (log service, RPC client).
void setLogServiceSink(std::function<void(const record::Request&)> sink);
void setRPCSink(std::function<void(record::Request&&)> sink);

// Flushes what the NATS client still buffers, waiting at most the bound. Returns false
// when the bound expired or there is no connection.
bool flushDelivery(int64_t timeout_nanos);

// Whether publishing on NATS is currently possible.
bool natsConnected();

// Stops the background tasks, drops the connections and sinks and forgets the settings, so
// a test can set delivery up afresh. Not for production use; no publisher may be running.
void resetDeliveryForTesting();

}  // namespace doz::delivery
