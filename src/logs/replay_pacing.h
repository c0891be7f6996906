// The replay timing rule, shared by the nginx and the Apache replays.
//
// The first line that reaches the timing step ties the log's clock to the real clock
// (offset = now - logged time); every line is then due at its logged time plus that fixed
// offset. A due time in the future is waited for by one sleep of exactly the remaining
// span; a due time in the past (a log going back in time, or time lost publishing) goes out
// at once and nothing is ever made up. An offset of exactly zero counts as not set and is
// computed again at the next line.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <utility>

#include "util/clock.h"

namespace doz::logs {

class ReplayPacing {
 public:
  ReplayPacing(util::Clock& clock, std::stop_token stop) : clock_(clock), stop_(stop) {}

  // Applies the rule to a line logged at `logged_unix_nanos`: sets the offset if it is not
  // set, sleeps through the clock until the due time, and returns the due time in
  // nanoseconds since the epoch (saturated at the limits of int64). A stop request ends the
  // sleep early (the caller then looks at its stop token). One thread only.
  int64_t waitUntilDue(int64_t logged_unix_nanos);

  // Called just before each sleep (a source hands over the records it holds back).
  void setBeforeWait(std::function<void()> before_wait) { before_wait_ = std::move(before_wait); }

  // The current offset, zero while not set.
  int64_t offsetNanos() const { return offset_; }

 private:
  util::Clock& clock_;
  std::stop_token stop_;
  int64_t offset_ = 0;
  std::function<void()> before_wait_;
};

}  // namespace doz::logs
