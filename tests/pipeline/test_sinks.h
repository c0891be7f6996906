// Sinks for the outlet tests: one with a window of unacknowledged records, as the stream sink
// has, and one whose connection is gone, which drops every record without waiting.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/sink.h"
#include "record/request.h"

namespace doz::pipeline::test {

// Keeps the URL of every record offered, accepted or not, in the order of the offers.
// Thread-safe.
class KeepingSink : public Sink {
 public:
  SinkKind kind() const override { return SinkKind::JetStream; }
  uint64_t drain(int64_t) override { return 0; }

  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  size_t offers() const {
    std::lock_guard lock(mutex_);
    return urls_.size();
  }

 protected:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;  // guarded by mutex_
  uint64_t sequence_ = 0;          // guarded by mutex_
};

// An acknowledging sink with room for `window` unreleased records: waitForRoom() waits until
// an offer would fit, release() frees room as acknowledgements do. Threads that find the
// same room offer together, so, as the stream sink does, it takes up to `overlap` offers
// beyond the window (one less than the threads that offer). An offer beyond that is a
// violation: the record is dropped (StreamWindowFull) and counted.
class WindowSink final : public KeepingSink {
 public:
  explicit WindowSink(uint64_t window, uint64_t overlap = 0) : window_(window), overlap_(overlap) {}

  bool takes_encoding = false;  // set before use
  bool takesEncoding() const override { return takes_encoding; }

  Offered offer(record::Request&& request, RecordOrigin) override {
    std::lock_guard lock(mutex_);
    urls_.push_back(request.Url);
    Offered out{.sequence = ++sequence_};
    if (accepted_ - released_ >= window_ + overlap_) {
      ++violations_;
      out.reason = DropReason::StreamWindowFull;
    } else {
      ++accepted_;
      out.accepted = true;
    }
    changed_.notify_all();
    return out;
  }

  bool waitsForRoom() const override { return true; }
  bool waitForRoom(const std::stop_token& stop,
                   std::chrono::steady_clock::time_point until) override {
    std::unique_lock lock(mutex_);
    const auto room = [this] { return accepted_ - released_ < window_; };
    if (until == kNoDeadline) return changed_.wait(lock, stop, room);
    return changed_.wait_until(lock, stop, until, room);
  }

  uint64_t settledThrough() const override {
    std::lock_guard lock(mutex_);
    return released_;
  }

  // Frees room for up to `n` of the records accepted and not yet released.
  void release(uint64_t n) {
    std::lock_guard lock(mutex_);
    released_ += std::min(n, accepted_ - released_);
    changed_.notify_all();
  }
  // Waits until the window is full, at most `timeout`.
  void waitUntilFull(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return accepted_ - released_ >= window_; });
  }

  uint64_t violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
  }
  uint64_t accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  const uint64_t window_;
  const uint64_t overlap_;
  std::condition_variable_any changed_;
  uint64_t accepted_ = 0;    // guarded by mutex_
  uint64_t released_ = 0;    // guarded by mutex_
  uint64_t violations_ = 0;  // guarded by mutex_
};

// Acknowledges a WindowSink's records a few at a time, mostly once its window is full, so
// that the window stays full while a source has records to hand over.
class Releaser {
 public:
  explicit Releaser(WindowSink& sink, uint64_t step = 3)
      : thread_([&sink, step](std::stop_token stop) {
          while (!stop.stop_requested()) {
            sink.waitUntilFull(std::chrono::milliseconds(1));
            sink.release(step);
          }
        }) {}

 private:
  std::jthread thread_;
};

// A fire-and-forget sink whose connection is gone: it never waits and drops every record.
class RefusingSink final : public KeepingSink {
 public:
  SinkKind kind() const override { return SinkKind::Nats; }
  Offered offer(record::Request&& request, RecordOrigin) override {
    std::lock_guard lock(mutex_);
    urls_.push_back(request.Url);
    return {.sequence = ++sequence_, .accepted = false, .reason = DropReason::NatsUnavailable};
  }
  uint64_t settledThrough() const override {
    std::lock_guard lock(mutex_);
    return sequence_;
  }
};

}  // namespace doz::pipeline::test
