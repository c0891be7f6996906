// The log-service sink: fire and forget (fire_and_forget_sink.h).
#pragma once

#include <cstdint>
#include <memory>

#include "delivery/fire_and_forget_sink.h"
#include "delivery/log_service.h"

namespace doz::delivery {

// Posts each record to the log-analysis service on the caller's thread (synchronous). A
// record counts as delivered when the service answered 2xx.
class LogServiceSink final : public FireAndForgetSink {
 public:
  LogServiceSink(std::unique_ptr<LogService> service, pipeline::Metrics& metrics);

  pipeline::SinkKind kind() const override { return pipeline::SinkKind::LogService; }
  pipeline::Offered offer(record::Request&& request, pipeline::RecordOrigin origin) override;
  // Nothing is buffered; an exchange still running is ended within the bound.
  uint64_t drain(int64_t timeout_nanos) override;
  // Ends exchanges still running `after_nanos` from now (used once a stop is requested).
  void abortAfter(int64_t after_nanos) { service_->abortAfter(after_nanos); }

 private:
  std::unique_ptr<LogService> service_;
};

}  // namespace doz::delivery
