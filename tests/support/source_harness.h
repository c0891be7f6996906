// What a source test hands a source: settings, a sink that keeps every record, counters,
// a clock, a random generator and a stop request. One harness per test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/metrics.h"
#include "pipeline/outlet.h"
#include "pipeline/sink.h"
#include "pipeline/source_context.h"
#include "settings/config.h"
#include "util/clock.h"
#include "util/random.h"

namespace doz::test {

// Accepts and keeps every record (and its origin). Thread-safe.
class RecordingSink final : public pipeline::Sink {
 public:
  pipeline::SinkKind kind() const override { return pipeline::SinkKind::Nats; }
  // Set before the source starts, to stand for a sink that de-duplicates by origin.
  bool wants_origin = false;
  bool wantsOrigin() const override { return wants_origin; }
  // Set before the source starts, to stand for a sink that sends only encodings: records
  // then come as bytes, which are kept (encodings()) and decoded again.
  bool takes_encoding = false;
  bool takesEncoding() const override { return takes_encoding; }
  pipeline::Offered offerEncoded(std::span<const uint8_t> encoding,
                                 pipeline::RecordOrigin origin) override {
    {
      std::lock_guard lock(mutex_);
      encodings_.emplace_back(encoding.begin(), encoding.end());
    }
    return Sink::offerEncoded(encoding, origin);
  }
  pipeline::Offered offer(record::Request&& request, pipeline::RecordOrigin origin) override {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(request));
    origins_.emplace_back(origin.id);
    return {.sequence = ++offered_, .accepted = true};
  }
  uint64_t settledThrough() const override {
    std::lock_guard lock(mutex_);
    return offered_;
  }
  uint64_t drain(int64_t) override { return 0; }

  std::vector<record::Request> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> origins() const {
    std::lock_guard lock(mutex_);
    return origins_;
  }
  std::vector<std::vector<uint8_t>> encodings() const {
    std::lock_guard lock(mutex_);
    return encodings_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<record::Request> records_;         // guarded by mutex_
  std::vector<std::string> origins_;             // guarded by mutex_
  std::vector<std::vector<uint8_t>> encodings_;  // guarded by mutex_
  uint64_t offered_ = 0;                         // guarded by mutex_
};

// Hands every record to a function, on the offering thread.
class CallbackSink final : public pipeline::Sink {
 public:
  explicit CallbackSink(std::function<void(record::Request&&)> fn) : fn_(std::move(fn)) {}
  pipeline::SinkKind kind() const override { return pipeline::SinkKind::Nats; }
  pipeline::Offered offer(record::Request&& request, pipeline::RecordOrigin) override {
    fn_(std::move(request));
    return {.sequence = ++offered_, .accepted = true};
  }
  uint64_t settledThrough() const override { return offered_.load(); }
  uint64_t drain(int64_t) override { return 0; }

 private:
  std::function<void(record::Request&&)> fn_;
  std::atomic<uint64_t> offered_{0};
};

// A source context around a CallbackSink, for tests that watch each hand-over themselves.
struct CallbackContext {
  CallbackContext(const settings::Config& config, std::function<void(record::Request&&)> fn,
                  pipeline::PublishJSON publish_json, std::atomic<uint64_t>& count,
                  util::Clock& clock, util::Random& random)
      : sink(std::move(fn)),
        outlet(sink, metrics, count, {}),
        context{.config = config,
                .outlet = outlet,
                .publishJSON = std::move(publish_json),
                .requestCount = count,
                .metrics = metrics,
                .clock = clock,
                .random = random,
                .stop = {}} {}
  operator const pipeline::SourceContext&() const { return context; }

  CallbackSink sink;
  pipeline::Metrics metrics;
  pipeline::Outlet outlet;
  pipeline::SourceContext context;
};

struct SourceHarness {
  explicit SourceHarness(int64_t clock_start_unix_nanos = 0)
      : manual_clock(clock_start_unix_nanos) {}

  settings::Config config;
  RecordingSink sink;
  std::atomic<uint64_t> count{0};
  pipeline::Metrics metrics;
  util::ManualClock manual_clock;
  util::Clock* clock = &manual_clock;  // point at util::realClock() for real time
  util::Random* random = &util::processRandom();
  std::stop_source stop;
  pipeline::Outlet outlet{sink, metrics, count, stop.get_token()};
  pipeline::PublishJSON publishJSON = [](std::string_view, std::string_view) {
    return util::Status();
  };

  pipeline::SourceContext context() { return context(outlet); }
  // The same with another way out, for a test with a sink of its own.
  pipeline::SourceContext context(pipeline::Outlet& other) {
    return pipeline::SourceContext{
        .config = config,
        .outlet = other,
        .publishJSON = publishJSON,
        .requestCount = count,
        .metrics = metrics,
        .clock = *clock,
        .random = *random,
        .stop = stop.get_token(),
    };
  }
  std::vector<record::Request> records() const { return sink.records(); }

  // Runs `body` (which runs a source) on a thread whose own stop request also stops the
  // source, so leaving the test early never leaves a source running.
  template <typename F>
  std::jthread start(F body) {
    return std::jthread([this, body = std::move(body)](std::stop_token own) mutable {
      std::stop_callback forward(own, [this] { stop.request_stop(); });
      body();
    });
  }
};

}  // namespace doz::test
