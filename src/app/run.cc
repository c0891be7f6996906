#include "app/run.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stop_token>
#include <thread>

#include "app/config_check.h"
#include "app/format_check.h"
#include "app/rate_reporter.h"
#include "app/source_selection.h"
#include "app/stop_signals.h"
#include "delivery/nats_connection.h"
#include "delivery/sinks.h"
#include "metrics/metrics_server.h"
#include "pipeline/metrics.h"
#include "pipeline/outlet.h"
#include "pipeline/source_context.h"
#include "settings/command_line.h"
#include "settings/load_config.h"
#include "settings/validate_config.h"
#include "settings/version.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/random.h"
#include "util/service_notify.h"

namespace doz::app {
namespace {

// How long the sink may take to let what it holds leave once the source has stopped.
constexpr int64_t kDrainBoundNanos = 5'000'000'000;
// How long a finished source waits without any acknowledgement before it gives up.
constexpr int64_t kAckStallNanos = 60'000'000'000;
constexpr int64_t kMinPeriodicReconnectNanos = 60'000'000'000;

// Everything after the start-up options: builds the run's parts in their fixed order, runs
// the one source on this thread, then stops in order (source, then sink). The parts are
// destroyed in reverse order when it returns.
int runConfigured(const settings::CommandLine& command_line, std::stop_source stop_source) {
  const settings::Config config = settings::loadConfig(command_line, std::cout);
  std::cout.flush();
  if (command_line.check_format) return runFormatCheck(config, std::cout);
  if (auto valid = settings::validateConfig(config); !valid) {
    util::logLine(valid.message());
    return 1;
  }

  std::atomic<uint64_t> request_count{0};
  pipeline::Metrics metrics;
  util::Clock& clock = util::realClock();
  util::Random& random = util::processRandom();

  std::jthread rate_reporter;
  if (!config.Quiet) {
    rate_reporter = std::jthread([&request_count, &clock](std::stop_token stop) {
      requestRateReporter(stop, request_count, clock, stdout);
    });
  }

  if (util::Status choice = delivery::checkSinkChoice(config); !choice) {
    util::logLine(choice.message());
    return 1;
  }
  if (config.NatsURL.empty() && config.AccessWatchKey.empty()) {
    util::logLine("No NATS URL specified (-nats-url)!");
    return 1;
  }

  delivery::NatsConnection nats(config, metrics);
  if (auto connected = nats.connect(); !connected && config.AccessWatchKey.empty()) {
    util::logLine(connected.message());
    return 1;
  }
  if (config.ReconnectToNatsAfter.ns > kMinPeriodicReconnectNanos) {
    nats.startPeriodicReconnect(config.ReconnectToNatsAfter.ns);
  }
  nats.startWatchdog();

  auto sink = delivery::makeSink(config, nats, metrics, random);
  if (!sink) {
    util::logLine(sink.message());
    return 1;
  }

  // The metrics and health endpoint, when asked for; it lives until the sink has drained.
  const SourceKind source = chooseSource(config);
  std::unique_ptr<metrics::MetricsServer> metrics_server;
  if (!config.MetricsAddress.empty()) {
    auto started = metrics::MetricsServer::start(
        config.MetricsAddress,
        {.metrics = &metrics,
         .sink = sink->get(),
         .watch = {.capture = source == SourceKind::Live,
                   .followed_file =
                       source == SourceKind::ApacheTail || source == SourceKind::NginxTail},
         .info = {.version = settings::versionNumber(),
                  .source = std::string(sourceName(source)),
                  .sink = std::string(pipeline::sinkKindLabel((*sink)->kind()))},
         .refresh = [&nats, &metrics] { metrics.nats_buffered_bytes.set(nats.bufferedBytes()); }});
    if (!started) {
      util::logLine(started.message());
      return 1;
    }
    metrics_server = std::move(*started);
  }

  pipeline::Outlet outlet(**sink, metrics, request_count, stop_source.get_token());
  const pipeline::SourceContext context{
      .config = config,
      .outlet = outlet,
      .publishJSON = [&nats](std::string_view subject,
                             std::string_view json) { return nats.publishJSON(subject, json); },
      .requestCount = request_count,
      .metrics = metrics,
      .clock = clock,
      .random = random,
      .stop = stop_source.get_token(),
  };
  metrics.source_running.set(1);
  util::notifyReady();
  const util::Status ended = runSource(source, context);
  metrics.source_running.set(0);

  // The source offers nothing more. After a stop, what the sink holds leaves within the
  // bound; after a source that ended on its own, an acknowledging sink waits for every
  // acknowledgement, giving up only when none came for a while.
  const bool stopped = stop_source.stop_requested();
  const uint64_t left =
      stopped ? outlet.drain(kDrainBoundNanos) : outlet.drainAll(kDrainBoundNanos, kAckStallNanos);
  metrics_server.reset();
  if (stopped) {
    util::logf("stopped: %llu records handed over, %llu of them not delivered in time\n",
               static_cast<unsigned long long>(metrics.records.get()),
               static_cast<unsigned long long>(left));
  } else if (left > 0 && (*sink)->kind() == pipeline::SinkKind::JetStream) {
    util::logf("%llu records were not acknowledged by stream %s (none for %llds)\n",
               static_cast<unsigned long long>(left), config.NatsStream.c_str(),
               static_cast<long long>(kAckStallNanos / 1'000'000'000));
  } else if (left > 0) {
    util::logf("%llu records were not delivered in time\n", static_cast<unsigned long long>(left));
  }
  std::fflush(stdout);
  if (!ended) {
    util::logLine(ended.message());
    return 1;
  }
  // A finished replay into a stream ends well only when every record is in the stream.
  if (!stopped && left > 0 && (*sink)->kind() == pipeline::SinkKind::JetStream) return 1;
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  auto command_line = settings::parseCommandLine(argc, argv, std::cerr);
  if (!command_line) return 2;
  delivery::registerProtobufEncoder();

  if (command_line->version) {
    std::cout << settings::versionLine() << std::flush;
    return 0;
  }
  if (command_line->check) return runConfigCheck(*command_line, std::cout, std::cerr);

  // Before any other thread exists, so that every thread inherits the blocked stop signals.
  std::stop_source stop_source;
  StopSignals stop_signals(stop_source);
  const int status = runConfigured(*command_line, stop_source);
  std::fflush(stdout);
  // Every exit of the run, fatal ones included, leaves with the whole log written.
  util::flushLog();
  return status;
}

}  // namespace doz::app
