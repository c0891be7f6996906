#include "util/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace doz::util {
namespace {

class RealClock final : public Clock {
 public:
  int64_t nowNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t monotonicNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepFor(int64_t nanos) override {
    if (nanos > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(nanos));
  }
  bool sleepFor(int64_t nanos, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    if (nanos <= 0) return true;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, stop, std::chrono::nanoseconds(nanos), [] { return false; }) &&
           !stop.stop_requested();
  }
};

class SpinLock {
 public:
  explicit SpinLock(std::atomic_flag& f) : f_(f) {
    while (f_.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~SpinLock() { f_.clear(std::memory_order_release); }

 private:
  std::atomic_flag& f_;
};

}  // namespace

Clock& realClock() {
  static RealClock clock;
  return clock;
}

int64_t ManualClock::nowNanos() {
  SpinLock lock(spin_);
  return now_;
}
int64_t ManualClock::monotonicNanos() { return nowNanos(); }
void ManualClock::sleepFor(int64_t nanos) {
  if (nanos <= 0) return;
  SpinLock lock(spin_);
  now_ += nanos;
  slept_ += nanos;
}
bool ManualClock::sleepFor(int64_t nanos, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  sleepFor(nanos);
  return true;
}
void ManualClock::advance(int64_t nanos) {
  SpinLock lock(spin_);
  now_ += nanos;
}
int64_t ManualClock::totalSlept() const {
  SpinLock lock(spin_);
  return slept_;
}

}  // namespace doz::util
