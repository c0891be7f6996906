// The process-wide pseudo-random generator, safe for concurrent use.
//
// Used for one-in-a-hundred log thinning and the synthetic request list. Only the
// request-list source seeds it; tests may replace it through the Random interface.
#pragma once

#include <cstdint>

namespace doz::util {

class Random {
 public:
  virtual ~Random() = default;
  // Uniform whole number in [0, n); n must be positive.
  virtual uint64_t uniform(uint64_t n) = 0;
  virtual void seed(uint64_t s) = 0;
};

// The process-wide generator (seeded from the clock at first use). Thread-safe.
Random& processRandom();

}  // namespace doz::util
