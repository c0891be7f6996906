// What every request source is given: the settings, the hand-over of finished records, the
// request counter, and the seams for time and randomness.
//
// Sources never include the delivery side; `publish` is wired by the application to the
// one dispatch operation. A source must not touch a record after handing it over.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "record/request.h"
#include "settings/config.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/result.h"

namespace doz::pipeline {

// Hands one finished record to delivery (the subject is the configured queue).
using Publish = std::function<void(record::Request&&)>;
// Publishes a JSON document on a subject of the JSON connection. Fails when there is no
// connection (the caller then skips the publish).
using PublishJSON = std::function<util::Status(std::string_view subject, std::string_view json)>;

struct SourceContext {
  const settings::Config& config;
  Publish publish;
  PublishJSON publishJSON;
  std::atomic<uint64_t>& requestCount;
  util::Clock& clock;
  util::Random& random;
};

}  // namespace doz::pipeline
