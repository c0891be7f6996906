#include "util/log_limiter.h"

#include <algorithm>
#include <limits>

namespace doz::util {
namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr int64_t kSecond = 1'000'000'000;

std::string_view withoutBreak(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

}  // namespace

RepeatLimiter::RepeatLimiter(Clock& clock, std::function<void(std::string_view)> write_summary)
    : clock_(clock), write_summary_(std::move(write_summary)), next_due_(kNever) {}

std::string RepeatLimiter::summary(uint64_t count, int64_t nanos, std::string_view text) {
  const int64_t seconds = std::max<int64_t>(1, (nanos + kSecond - 1) / kSecond);
  std::string line = "message repeated " + std::to_string(count) + " more times in " +
                     std::to_string(seconds) + "s: ";
  line.append(text);
  return line;
}

void RepeatLimiter::writeSummary(Kind& kind, int64_t nanos) {
  if (kind.held_back == 0) return;
  write_summary_(summary(kind.held_back, std::min(nanos, kWindowNanos), kind.text));
  kind.held_back = 0;
}

void RepeatLimiter::writeDue(int64_t now) {
  next_due_ = kNever;
  for (Kind& kind : kinds_) {
    if (!kind.used || kind.held_back == 0) continue;
    const int64_t end = kind.window_start + kWindowNanos;
    if (now >= end) {
      writeSummary(kind, kWindowNanos);
    } else {
      next_due_ = std::min(next_due_, end);
    }
  }
}

bool RepeatLimiter::admit(std::string_view text) {
  text = withoutBreak(text);
  const size_t hash = std::hash<std::string_view>{}(text);
  const int64_t now = clock_.monotonicNanos();
  MutexLock lock(mutex_);
  if (now >= next_due_) writeDue(now);

  Kind* found = nullptr;
  Kind* room = nullptr;  // an unused kind, else the one seen longest ago
  for (Kind& kind : kinds_) {
    if (kind.used && kind.hash == hash && kind.text == text) {
      found = &kind;
      break;
    }
    if (room == nullptr || (room->used && (!kind.used || kind.last_seen < room->last_seen))) {
      room = &kind;
    }
  }

  if (found == nullptr) {
    Kind& kind = *room;
    if (kind.used) writeSummary(kind, now - kind.window_start);
    kind.used = true;
    kind.hash = hash;
    kind.text.assign(text);  // keeps the room of the text it replaces
    kind.window_start = now;
    kind.last_seen = now;
    kind.shown = 1;
    kind.held_back = 0;
    return true;
  }

  Kind& kind = *found;
  kind.last_seen = now;
  if (now - kind.window_start >= kWindowNanos) {
    writeSummary(kind, kWindowNanos);  // written by writeDue already, unless its turn came now
    kind.window_start = now;
    kind.shown = 1;
    return true;
  }
  if (kind.shown < kShownPerWindow) {
    ++kind.shown;
    return true;
  }
  if (kind.held_back++ == 0) next_due_ = std::min(next_due_, kind.window_start + kWindowNanos);
  return false;
}

bool RepeatLimiter::sweep() {
  const int64_t now = clock_.monotonicNanos();
  MutexLock lock(mutex_);
  if (now >= next_due_) writeDue(now);
  return next_due_ != kNever;
}

void RepeatLimiter::flush() {
  const int64_t now = clock_.monotonicNanos();
  MutexLock lock(mutex_);
  for (Kind& kind : kinds_) {
    if (kind.used) writeSummary(kind, now - kind.window_start);
  }
  next_due_ = kNever;
}

void RepeatLimiter::reset() {
  const int64_t now = clock_.monotonicNanos();
  MutexLock lock(mutex_);
  for (Kind& kind : kinds_) {
    if (kind.used) writeSummary(kind, now - kind.window_start);
    kind.used = false;
  }
  next_due_ = kNever;
}

}  // namespace doz::util
