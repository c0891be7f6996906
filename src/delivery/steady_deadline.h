// Deadlines for the waits whose API takes a std::chrono steady-clock time point, counted
// from the injected clock's now. The real clock's monotonic time is the steady clock's.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/clock.h"

namespace doz::delivery {

inline std::chrono::steady_clock::time_point steadyDeadline(util::Clock& clock,
                                                            int64_t after_nanos) {
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(clock.monotonicNanos() + after_nanos));
}

}  // namespace doz::delivery
