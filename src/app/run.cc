#include "app/run.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "app/config_check.h"
#include "app/format_check.h"
#include "app/rate_reporter.h"
#include "app/reload.h"
#include "app/source_selection.h"
#include "app/stop_signals.h"
#include "capture/live_capture.h"
#include "delivery/nats_connection.h"
#include "delivery/sinks.h"
#include "metrics_endpoint/metrics_server.h"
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

// What every run of the settings shares: the process's stop, its counters, and the
// reload requests. Owned by run(); lives across reloads.
struct Shared {
  std::stop_source process_stop;
  pipeline::Metrics& metrics;
  std::atomic<uint64_t>& request_count;
  Reloader& reloader;
  util::Clock& clock;
  util::Random& random;
};

// How one run of the settings ended.
struct RunEnd {
  int status = 0;
  bool started = false;                  // its source ran
  std::optional<settings::Config> next;  // a reload stopped it: the settings to run next
};

RunEnd startFailed() {
  RunEnd end;
  end.status = 1;
  return end;
}

RunEnd ranTo(int status, std::optional<settings::Config> next) {
  RunEnd end;
  end.status = status;
  end.started = true;
  end.next = std::move(next);
  return end;
}

// One run of `config`: builds the run's parts in their fixed order, runs the one source on
// this thread, then stops in order (source, then sink). The parts are destroyed in reverse
// order when it returns. `on_running` is called just before the source runs.
RunEnd runSettings(const settings::Config& config, Shared& shared,
                   const std::function<void()>& on_running) {
  pipeline::Metrics& metrics = shared.metrics;
  util::Clock& clock = shared.clock;
  util::Random& random = shared.random;
  std::atomic<uint64_t>& request_count = shared.request_count;
  // Stops this run's source: the process's stop, or a reload.
  std::stop_source stop_source;
  std::stop_callback forward_stop(shared.process_stop.get_token(),
                                  [stop_source]() mutable { stop_source.request_stop(); });

  std::jthread rate_reporter;
  if (!config.Quiet) {
    rate_reporter = std::jthread([&request_count, &clock](std::stop_token stop) {
      requestRateReporter(stop, request_count, clock, stdout);
    });
  }

  if (util::Status choice = delivery::checkSinkChoice(config); !choice) {
    util::logLine(choice.message());
    return startFailed();
  }
  if (config.NatsURL.empty() && config.AccessWatchKey.empty()) {
    util::logLine("No NATS URL specified (-nats-url)!");
    return startFailed();
  }

  delivery::NatsConnection nats(delivery::natsOptionsOf(config), metrics, clock);
  if (auto connected = nats.connect(); !connected && config.AccessWatchKey.empty()) {
    util::logLine(connected.message());
    if (std::string hint = nats.failureHint(); !hint.empty()) util::logLine(hint);
    return startFailed();
  }
  if (config.ReconnectToNatsAfter.ns > kMinPeriodicReconnectNanos) {
    nats.startPeriodicReconnect(config.ReconnectToNatsAfter.ns);
  }
  nats.startWatchdog();

  auto sink = delivery::makeSink(config, nats, metrics, random, clock);
  if (!sink) {
    util::logLine(sink.message());
    return startFailed();
  }

  // The metrics and health endpoint, when asked for; it lives until the sink has drained.
  const SourceKind source = chooseSource(config);
  std::unique_ptr<metrics_endpoint::MetricsServer> metrics_server;
  if (!config.MetricsAddress.empty()) {
    auto started = metrics_endpoint::MetricsServer::start(
        config.MetricsAddress,
        {.metrics = &metrics,
         .sink = sink->get(),
         .watch = {.capture = source == SourceKind::Live,
                   .followed_file =
                       source == SourceKind::ApacheFollow || source == SourceKind::NginxFollow},
         .info = {.version = settings::versionNumber(),
                  .source = std::string(sourceName(source)),
                  .sink = std::string(pipeline::sinkKindLabel((*sink)->kind()))},
         .refresh = [&nats, &metrics] { metrics.nats_buffered_bytes.set(nats.bufferedBytes()); }});
    if (!started) {
      util::logLine(started.message());
      return startFailed();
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
  on_running();
  shared.reloader.running(config, stop_source);
  metrics.source_running.set(1);
  util::notifyReady();
  pipeline::Counter& window_full =
      metrics.dropped[static_cast<size_t>(pipeline::DropReason::StreamWindowFull)];
  const uint64_t window_full_before = window_full.get();
  const util::Status ended = runSource(source, context);
  metrics.source_running.set(0);
  std::optional<settings::Config> next = shared.reloader.stopped();
  if (shared.process_stop.stop_requested() || !ended) next.reset();

  // The source offers nothing more. After a stop, what the sink holds leaves within the
  // bound; after a source that ended on its own, an acknowledging sink waits for every
  // acknowledgement, giving up only when none came for a while.
  const bool stopped = stop_source.stop_requested();
  const uint64_t left =
      stopped ? outlet.drain(kDrainBoundNanos) : outlet.drainAll(kDrainBoundNanos, kAckStallNanos);
  metrics_server.reset();
  // Offered without room once a stop's bound had passed: dropped by the stream sink, and
  // said here so that no record goes without a line.
  if (const uint64_t dropped = window_full.get() - window_full_before; dropped > 0) {
    util::logf("%llu records were dropped: stream %s had no room for them after the stop\n",
               static_cast<unsigned long long>(dropped), config.NatsStream.c_str());
  }
  if (next) {
    util::logf(
        "stopped for the reload: %llu records handed over, %llu of them not delivered in "
        "time\n",
        static_cast<unsigned long long>(metrics.records.get()),
        static_cast<unsigned long long>(left));
  } else if (stopped) {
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
    if (source == SourceKind::Live) capture::logInterfacesWhenMissing(config.Interface);
    return ranTo(1, std::nullopt);
  }
  // A finished replay into a stream ends well only when every record is in the stream.
  if (!stopped && left > 0 && (*sink)->kind() == pipeline::SinkKind::JetStream) {
    return ranTo(1, std::nullopt);
  }
  return ranTo(0, std::move(next));
}

int64_t unixSeconds(util::Clock& clock) { return clock.nowNanos() / 1'000'000'000; }

// Everything after the start-up options: the settings as the start reads them, then one run
// of them, and one more run for every reload taken. Settings of a reload that do not start
// give way to the settings that ran before them.
int runConfigured(const settings::CommandLine& command_line, Shared& shared) {
  const settings::Config config = settings::loadConfig(command_line, std::cout);
  std::cout.flush();
  for (const std::string& warning : startWarnings(command_line, config)) util::logLine(warning);
  if (command_line.check_format) return runFormatCheck(config, std::cout);
  if (auto valid = settings::validateConfig(config); !valid) {
    util::logLine(valid.message());
    return 1;
  }

  pipeline::Metrics& metrics = shared.metrics;
  RunEnd end = runSettings(config, shared,
                           [&] { metrics.config_loaded_seconds.set(unixSeconds(shared.clock)); });
  settings::Config running = config;
  while (end.next) {
    const settings::Config next = std::move(*end.next);
    util::logf("reload: %s: %s\n", command_line.config_path.c_str(),
               settingChanges(running, next).c_str());
    end = runSettings(next, shared, [&] {
      metrics.reloads_ok.add();
      metrics.config_loaded_seconds.set(unixSeconds(shared.clock));
    });
    if (end.started) {
      running = next;
      continue;
    }
    if (shared.process_stop.stop_requested()) break;
    metrics.reloads_failed.add();
    util::logLine("reload: the new settings did not start; running the previous ones again\n");
    end = runSettings(running, shared, [] {});
  }
  shared.reloader.close();
  return end.status;
}

}  // namespace

int run(int argc, char** argv) {
  // First of all and before any other thread exists, so that every thread inherits the
  // blocked signals and a SIGHUP during the start is held for the reloader instead of
  // ending the process.
  blockProcessSignals();
  auto command_line = settings::parseCommandLine(argc, argv, std::cerr);
  if (!command_line) return 2;
  delivery::registerProtobufEncoder();

  if (command_line->version) {
    std::cout << settings::versionLine() << std::flush;
    return 0;
  }
  if (command_line->check) return runConfigCheck(*command_line, std::cout, std::cerr);

  // The counters live across reloads, as does everything the signals reach.
  pipeline::Metrics metrics;
  std::atomic<uint64_t> request_count{0};
  Reloader reloader(*command_line, metrics);
  Shared shared{.process_stop = {},
                .metrics = metrics,
                .request_count = request_count,
                .reloader = reloader,
                .clock = util::realClock(),
                .random = util::processRandom()};
  StopSignals stop_signals(shared.process_stop, [&reloader] { reloader.request(); });
  const int status = runConfigured(*command_line, shared);
  std::fflush(stdout);
  // Every exit of the run, fatal ones included, leaves with the whole log written.
  util::flushLog();
  return status;
}

}  // namespace doz::app
