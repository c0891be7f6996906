#include "util/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace doz::util {
namespace {

class ProcessRandom final : public Random {
 public:
  ProcessRandom()
      : engine_(static_cast<uint64_t>(
            std::chrono::steady_clock::now().time_since_epoch().count())) {}
  uint64_t uniform(uint64_t n) override {
    std::lock_guard lock(mutex_);
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(engine_);
  }
  void seed(uint64_t s) override {
    std::lock_guard lock(mutex_);
    engine_.seed(s);
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;  // guarded by mutex_
};

}  // namespace

Random& processRandom() {
  static ProcessRandom random;
  return random;
}

}  // namespace doz::util
