#include "pipeline/outlet.h"

#include <utility>

namespace doz::pipeline {
namespace {

int64_t steadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Outlet::Outlet(Sink& sink, Metrics& metrics, std::atomic<uint64_t>& request_count,
               std::stop_token stop)
    : sink_(sink),
      metrics_(metrics),
      request_count_(request_count),
      stop_(std::move(stop)),
      waits_(sink.waitsForRoom()) {}

// Each thread names with its own namer, which keeps the text of the file's part from one
// record to the next.
RecordOrigin Outlet::nameOf(SourcePlace place) {
  if (place.file == nullptr) return {};
  thread_local util::PositionNamer namer;
  return RecordOrigin{namer.name(*place.file, place.position)};
}

bool Outlet::waitToRead() {
  if (stop_.stop_requested()) return false;
  if (!waits_) return true;
  return sink_.waitForRoom(stop_, Sink::kNoDeadline) && !stop_.stop_requested();
}

std::chrono::steady_clock::time_point Outlet::afterStopDeadline() {
  int64_t deadline = after_stop_deadline_.load(std::memory_order_acquire);
  if (deadline == 0) {
    const int64_t fixed = steadyNanos(std::chrono::steady_clock::now()) + kAfterStopNanos;
    // The first thread to see the stop fixes the deadline for all.
    if (after_stop_deadline_.compare_exchange_strong(deadline, fixed, std::memory_order_acq_rel)) {
      deadline = fixed;
    }
  }
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
}

bool Outlet::waitForRoomInSink() {
  if (!stop_.stop_requested() && sink_.waitForRoom(stop_, Sink::kNoDeadline)) return true;
  // Stopped: what was built still goes out, waiting a bounded while for room.
  return sink_.waitForRoom(std::stop_token(), afterStopDeadline());
}

void Outlet::count(uint64_t records) {
  request_count_.fetch_add(records, std::memory_order_relaxed);
  metrics_.records.add(records);
}

Offered Outlet::deliver(record::Request&& request, SourcePlace place) {
  (void)waitForRoom();
  count(1);
  return sink_.offer(std::move(request), namesRecords() ? nameOf(place) : RecordOrigin{});
}

}  // namespace doz::pipeline
