// The capture's drops: libpcap's per-handle counts summed into the run's counters, and the
// drop line: while the kernel or the interface drops frames, at most one log line per
// interval says how many, so that operators without a metrics scraper see it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "capture/capture_handle.h"
#include "pipeline/metrics.h"

namespace doz::capture {

// What one handle's counts have added to the run's counters so far: each reading adds what
// grew since the one before. Every handle starts from zero, so each gets a new tally.
// Differences are taken modulo 2^32, so a count that wrapped between two readings still
// adds up. Used by one thread at a time.
class DropTally {
 public:
  // Adds the growth since the last reading; nothing for an empty reading.
  void add(const std::optional<CaptureStats>& now, pipeline::Metrics& metrics);

 private:
  CaptureStats seen_;
};

inline constexpr int64_t kDropReportIntervalNanos = 10'000'000'000;

// When the drop line is due and what it says. Used by one thread (the capture loop's).
class DropReport {
 public:
  // `start` is the monotonic time at which counting began; the totals start at zero.
  explicit DropReport(int64_t start, int64_t interval_nanos = kDropReportIntervalNanos)
      : interval_(interval_nanos), next_(start + interval_nanos) {}

  // Given the run's drop totals so far, at monotonic time `now`: once an interval has
  // passed since the last look, the line "capture dropped N frames in the last 10 s
  // (kernel K, interface I)" when the totals grew in it, else nothing. Earlier calls return
  // nothing and look at nothing.
  std::optional<std::string> check(int64_t now, uint64_t kernel_total, uint64_t interface_total);

  // When the next look is due.
  int64_t nextCheck() const { return next_; }

 private:
  const int64_t interval_;
  int64_t next_;
  uint64_t kernel_seen_ = 0;
  uint64_t interface_seen_ = 0;
};

}  // namespace doz::capture
