#include "util/random.h"

#include <chrono>
#include <random>

#include "util/mutex.h"

namespace doz::util {
namespace {

class ProcessRandom final : public Random {
 public:
  ProcessRandom()
      : engine_(
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())) {}
  uint64_t uniform(uint64_t n) override {
    MutexLock lock(mutex_);
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(engine_);
  }
  void seed(uint64_t s) override {
    MutexLock lock(mutex_);
    engine_.seed(s);
  }

 private:
  Mutex mutex_;
  std::mt19937_64 engine_ DOZ_GUARDED_BY(mutex_);
};

}  // namespace

Random& processRandom() {
  static ProcessRandom random;
  return random;
}

}  // namespace doz::util
