#include "logs/replay_pacing.h"

#include <limits>

namespace doz::logs {
namespace {

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

}  // namespace

int64_t ReplayPacing::waitUntilDue(int64_t logged_unix_nanos) {
  if (offset_ == 0) offset_ = saturatingSub(clock_.nowNanos(), logged_unix_nanos);
  const int64_t due = saturatingAdd(logged_unix_nanos, offset_);
  int64_t now = clock_.nowNanos();
  if (due > now && before_wait_) {
    before_wait_();
    now = clock_.nowNanos();
  }
  if (due > now) clock_.sleepFor(saturatingSub(due, now), stop_);
  return due;
}

}  // namespace doz::logs
