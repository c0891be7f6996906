// What every request source is given: the settings, the one way out for finished records,
// the counters, the stop request, and the seams for time and randomness.
//
// Sources never include the delivery side: the sink behind `outlet` is built by the
// application. A source must not touch a record after handing it over, and must return soon
// after `stop` is requested (the outlet's stop is the same).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

#include "pipeline/metrics.h"
#include "pipeline/outlet.h"
#include "settings/config.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/result.h"

namespace doz::pipeline {

// Publishes a JSON document on a subject of the NATS connection, whatever the sink is.
// Fails when there is no connection (the caller then skips the publish).
using PublishJSON = std::function<util::Status(std::string_view subject, std::string_view json)>;

struct SourceContext {
  const settings::Config& config;
  // The one way out for finished records; it counts them as well.
  Outlet& outlet;
  PublishJSON publishJSON;
  std::atomic<uint64_t>& requestCount;  // read and cleared by the rate reporter
  Metrics& metrics;
  util::Clock& clock;
  util::Random& random;
  std::stop_token stop;
};

}  // namespace doz::pipeline
