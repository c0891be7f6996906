#include "delivery/sinks.h"

#include <utility>

#include "delivery/jetstream_sink.h"

namespace doz::delivery {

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
  return checkStreamSettings(jetStreamOptionsOf(config));
}

util::Result<std::unique_ptr<pipeline::Sink>> makeSink(const settings::Config& config,
                                                       NatsConnection& nats,
                                                       pipeline::Metrics& metrics,
                                                       util::Random& random, util::Clock& clock) {
  if (util::Status s = checkSinkChoice(config); !s) return s.error();
  if (!config.AccessWatchKey.empty()) {
    auto service = LogService::create(logServiceOptionsOf(config), clock);
    if (!service) return service.error();
    return std::unique_ptr<pipeline::Sink>(
        std::make_unique<LogServiceSink>(std::move(*service), metrics));
  }
  if (!config.RPCAddress.empty()) {
    VexRPCOptions options;
    options.random = &random;
    options.metrics = &metrics;
    options.clock = &clock;
    auto client = VexRPC::NewVexRPC(config.RPCAddress, options);
    if (!client) return client.error();
    return std::unique_ptr<pipeline::Sink>(std::make_unique<RpcSink>(std::move(*client), metrics));
  }
  if (!config.NatsStream.empty()) {
    auto sink = JetStreamSink::create(nats, jetStreamOptionsOf(config), metrics, random, clock);
    if (!sink) return sink.error();
    return std::unique_ptr<pipeline::Sink>(std::move(*sink));
  }
  return std::unique_ptr<pipeline::Sink>(
      std::make_unique<NatsSink>(nats, config.NatsQueue, metrics, random));
}

}  // namespace doz::delivery
