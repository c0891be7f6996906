#include "app/rate_reporter.h"

namespace doz::app {

void requestRateReporter(std::stop_token stop, std::atomic<uint64_t>& request_count,
                         util::Clock& clock, std::FILE* out) {
  constexpr int64_t kPeriodNanos = 1'000'000'000;
  while (!stop.stop_requested()) {
    unsigned long long count = request_count.exchange(0, std::memory_order_relaxed);
    std::fprintf(out, "%llu requests per second\n", count);
    std::fflush(out);
    clock.sleepFor(kPeriodNanos, stop);
  }
}

}  // namespace doz::app
