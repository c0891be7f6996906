// Time and sleeping behind one seam, so pacing and rate reporting are testable without
// real time. Production code uses `realClock()`; tests pass a ManualClock.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>

namespace doz::util {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, nanoseconds since 1970-01-01 00:00:00 UTC.
  virtual int64_t nowNanos() = 0;
  // Monotonic time in nanoseconds from an arbitrary origin.
  virtual int64_t monotonicNanos() = 0;
  // Sleeps for the given span; zero or negative returns at once.
  virtual void sleepFor(int64_t nanos) = 0;
  // Sleeps for the given span or until `stop` is requested, whichever comes first. Returns
  // false when stopped (also when the stop came before the call).
  virtual bool sleepFor(int64_t nanos, std::stop_token stop) = 0;
};

// The process's real clock. Thread-safe.
Clock& realClock();

// A clock that only moves when told to: sleepFor advances both times by the span slept
// and records it. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_unix_nanos = 0) : now_(start_unix_nanos) {}
  int64_t nowNanos() override;
  int64_t monotonicNanos() override;
  void sleepFor(int64_t nanos) override;
  bool sleepFor(int64_t nanos, std::stop_token stop) override;
  void advance(int64_t nanos);
  // Sum of every span slept so far.
  int64_t totalSlept() const;

 private:
  mutable std::atomic_flag spin_ = ATOMIC_FLAG_INIT;
  int64_t now_;
  int64_t slept_ = 0;
};

}  // namespace doz::util
