// Holding back a log line that repeats, the way journald and rsyslog do.
//
// Lines are of one kind when their texts are equal (the line break at the end aside). Of each
// kind, the first kShownPerWindow lines of a window of kWindowNanos are written; the rest of
// the window are only counted, and once the window is over one line says how many were held
// back:
//
//   message repeated 1548 more times in 10s: <the text>
//
// A window begins with the first line of its kind after the previous window ended. Only the
// kKinds kinds seen last are remembered (memory stays bounded): a kind pushed out says what it
// held back at once, and starts over when it comes again.
//
// Thread-safe. The summary writer is called with the limiter's lock held, so it must not log
// through the limiter itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/mutex.h"

namespace doz::util {

class RepeatLimiter {
 public:
  static constexpr uint32_t kShownPerWindow = 5;
  static constexpr int64_t kWindowNanos = 10'000'000'000;
  static constexpr size_t kKinds = 64;

  // `write_summary` receives each summary line's text, without a line break.
  RepeatLimiter(Clock& clock, std::function<void(std::string_view)> write_summary);
  RepeatLimiter(const RepeatLimiter&) = delete;
  RepeatLimiter& operator=(const RepeatLimiter&) = delete;

  // Whether a line with `text` is to be written now. Summaries that are due are written
  // first (before the line itself).
  bool admit(std::string_view text) DOZ_EXCLUDES(mutex_);

  // Writes the summaries of the windows that are over. Returns whether lines are still
  // held back (of windows still running).
  bool sweep() DOZ_EXCLUDES(mutex_);

  // Writes every summary, also of windows still running (their length so far, in whole
  // seconds rounded up); used before the log is written out for good.
  void flush() DOZ_EXCLUDES(mutex_);

  // Writes every summary as flush() does, then forgets every kind: the next line of each is
  // its first.
  void reset() DOZ_EXCLUDES(mutex_);

  // The summary of `count` lines of `text` held back in `nanos`.
  static std::string summary(uint64_t count, int64_t nanos, std::string_view text);

 private:
  struct Kind {
    bool used = false;
    size_t hash = 0;
    std::string text;
    int64_t window_start = 0;
    int64_t last_seen = 0;
    uint32_t shown = 0;      // lines written in the current window
    uint64_t held_back = 0;  // lines counted, not written, in the current window
  };

  void writeSummary(Kind& kind, int64_t nanos) DOZ_REQUIRES(mutex_);
  // Writes the summaries of the windows over at `now`; next_due_ becomes the next one.
  void writeDue(int64_t now) DOZ_REQUIRES(mutex_);

  Clock& clock_;
  const std::function<void(std::string_view)> write_summary_;
  Mutex mutex_;
  std::array<Kind, kKinds> kinds_ DOZ_GUARDED_BY(mutex_);
  // The earliest end of a window that holds lines back (none: the largest value).
  int64_t next_due_ DOZ_GUARDED_BY(mutex_);
};

}  // namespace doz::util
