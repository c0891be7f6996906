#include "delivery/delivery_options.h"

namespace doz::delivery {

NatsOptions natsOptionsOf(const settings::Config& config) {
  return NatsOptions{.url = config.NatsURL,
                     .user = config.NatsUser,
                     .password = config.NatsPassword,
                     .ca_file = config.NatsCA,
                     .trace = config.Trace};
}

JetStreamOptions jetStreamOptionsOf(const settings::Config& config) {
  return JetStreamOptions{.subject = config.NatsQueue,
                          .stream = config.NatsStream,
                          .replicas = config.NatsStreamReplicas};
}

LogServiceOptions logServiceOptionsOf(const settings::Config& config) {
  return LogServiceOptions{
      .key = config.AccessWatchKey, .url = config.LogServiceURL, .ca_file = config.LogServiceCA};
}

util::Status checkLogServiceSettings(const settings::Config& config) {
  return checkLogServiceSettings(logServiceOptionsOf(config));
}

}  // namespace doz::delivery
