#include "app/run.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "app/rate_reporter.h"
#include "app/source_selection.h"
#include "delivery/delivery.h"
#include "delivery/log_service.h"
#include "delivery/rpc_client.h"
#include "settings/command_line.h"
#include "settings/load_config.h"
#include "settings/version.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/random.h"

namespace doz::app {
namespace {

// How long the process waits for buffered records to leave before it exits.
constexpr int64_t kFlushBoundNanos = 5'000'000'000;
constexpr int64_t kMinPeriodicReconnectNanos = 60'000'000'000;

// Items handled by the sources since the last rate line.
std::atomic<uint64_t> requestCount{0};

// Set once before the source starts; read by the exit paths.
std::unique_ptr<delivery::VexRPC> rpc_client;
std::unique_ptr<delivery::LogService> log_service;

// Lets what is still buffered leave, within a bound: the RPC queue, then the NATS client.
void flushOnExit() {
  if (rpc_client) rpc_client->drain(kFlushBoundNanos);
  delivery::flushDelivery(kFlushBoundNanos);
}

// SIGINT and SIGTERM are blocked in every thread and taken here, so a stop from outside
// still delivers what is buffered before the process ends.
void signalWatcher(sigset_t signals) {
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  flushOnExit();
  std::fflush(stdout);
  std::_Exit(0);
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

  // Block the stop signals before any thread exists, so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread(signalWatcher, stop_signals).detach();

  static const settings::Config config = settings::loadConfig(*command_line, std::cout);
  std::cout.flush();

  static std::jthread rate_reporter;
  if (!config.Quiet) {
    rate_reporter = std::jthread([](std::stop_token stop) {
      requestRateReporter(stop, requestCount, util::realClock(), stdout);
    });
  }

  if (config.NatsURL.empty() && config.AccessWatchKey.empty()) {
    util::logLine("No NATS URL specified (-nats-url)!");
    return 1;
  }
  if (!config.AccessWatchKey.empty()) {
    auto created = delivery::LogService::create(config);
    if (!created) {
      util::logLine(created.message());
      return 1;
    }
    log_service = std::move(created.value());
  }

  delivery::configureDelivery(config);
  if (auto connected = delivery::connectToNATS(); !connected && config.AccessWatchKey.empty()) {
    util::logLine(connected.message());
    return 1;
  }
  if (config.ReconnectToNatsAfter.ns > kMinPeriodicReconnectNanos) {
    delivery::startPeriodicNatsReconnect(config.ReconnectToNatsAfter.ns);
  }
  delivery::startNatsWatchdog();

  if (!config.RPCAddress.empty()) {
    auto created = delivery::VexRPC::NewVexRPC(config.RPCAddress);
    if (!created) {
      util::logLine(created.message());
      return 1;
    }
    rpc_client = std::move(created.value());
    delivery::setRPCSink([](record::Request&& r) { rpc_client->offer(std::move(r)); });
  }
  if (log_service) {
    delivery::setLogServiceSink([](const record::Request& r) { log_service->writeLogToWatch(r); });
  }

  const std::string& subject = config.NatsQueue;
  pipeline::SourceContext context{
      .config = config,
      .publish = [&subject](record::Request&& r) { delivery::publishRequest(subject, std::move(r)); },
      .publishJSON = [](std::string_view s, std::string_view json) {
        return delivery::publishJSON(s, json);
      },
      .requestCount = requestCount,
      .clock = util::realClock(),
      .random = util::processRandom(),
  };
  util::Status ended = runSource(chooseSource(config), context);
  flushOnExit();
  std::fflush(stdout);
  if (!ended) {
    util::logLine(ended.message());
    return 1;
  }
  return 0;
}

}  // namespace doz::app
