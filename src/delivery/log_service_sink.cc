#include "delivery/log_service_sink.h"

#include <utility>

namespace doz::delivery {

using pipeline::Offered;

LogServiceSink::LogServiceSink(std::unique_ptr<LogService> service, pipeline::Metrics& metrics)
    : FireAndForgetSink(metrics), service_(std::move(service)) {}

Offered LogServiceSink::offer(record::Request&& request, pipeline::RecordOrigin) {
  Offered result = numberOffer();
  result.accepted = service_->writeLogToWatch(request);
  if (!result.accepted) result.reason = pipeline::DropReason::LogServiceError;
  return counted(result);
}

uint64_t LogServiceSink::drain(int64_t timeout_nanos) {
  service_->abortAfter(timeout_nanos);
  return 0;
}

}  // namespace doz::delivery
