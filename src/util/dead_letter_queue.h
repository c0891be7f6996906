// Dead letters: inputs that became no record because they could not be parsed, published
// as one JSON document each on a NATS subject, so that none vanishes unseen:
//
//   {"source":"<path or interface>","position":<n>,"reason":"<why>","data_base64":"<bytes>"}
//
// (the program's compact JSON form). `position` is what the source counts by: a replay's
// 1-based line number, a followed log's byte offset of the line's start, a capture's frame
// number.
//
// Off the sources' path: offer() copies the input into a bounded queue and never waits; a
// full queue drops the letter and counts it. One thread, owned by the queue and named
// "dead-letters", takes letters in order, writes their JSON and hands it to the publish
// function; a publish that fails is counted (and its first failure in a row logged).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "util/mutex.h"
#include "util/result.h"

namespace doz::util {

class DeadLetterQueue {
 public:
  // Publishes one JSON document on a subject; called on the queue's thread only.
  using PublishJSON = std::function<Status(std::string_view subject, std::string_view json)>;

  // Letters waiting at most, and the bytes of input they may hold together.
  static constexpr size_t kCapacity = 1024;
  static constexpr size_t kMaxQueuedBytes = 64 << 20;

  // Starts the thread. `publish` must stay callable until the queue is destroyed.
  DeadLetterQueue(std::string subject, PublishJSON publish, size_t capacity = kCapacity,
                  size_t max_queued_bytes = kMaxQueuedBytes);
  // Publishes what is still queued, then ends the thread.
  ~DeadLetterQueue();
  DeadLetterQueue(const DeadLetterQueue&) = delete;
  DeadLetterQueue& operator=(const DeadLetterQueue&) = delete;

  // Queues one letter (copies of the views). Never waits; thread-safe.
  void offer(std::string_view source, int64_t position, std::string_view reason,
             std::string_view data);

  // Waits until every letter offered before the call has been published or has failed, at
  // most `timeout`. True when none is left. Thread-safe.
  bool drain(std::chrono::nanoseconds timeout);

  uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t failed() const { return failed_.load(std::memory_order_relaxed); }
  const std::string& subject() const { return subject_; }

  // The JSON document of one letter.
  static std::string toJSON(std::string_view source, int64_t position, std::string_view reason,
                            std::string_view data);

 private:
  struct Letter {
    std::string source;
    int64_t position = 0;
    std::string reason;
    std::string data;
  };
  void run(std::stop_token stop);

  const std::string subject_;
  const PublishJSON publish_;
  const size_t capacity_;
  const size_t max_queued_bytes_;

  Mutex mutex_;
  std::condition_variable_any wake_;  // signalled under mutex_: a letter was queued
  std::condition_variable settled_;   // signalled under mutex_: a letter left the queue
  std::deque<Letter> letters_ DOZ_GUARDED_BY(mutex_);
  size_t queued_bytes_ DOZ_GUARDED_BY(mutex_) = 0;
  uint64_t accepted_ DOZ_GUARDED_BY(mutex_) = 0;  // letters ever queued
  uint64_t done_ DOZ_GUARDED_BY(mutex_) = 0;      // letters published or failed

  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> failed_{0};

  std::jthread thread_;  // last: starts after, and is joined before, everything above
};

}  // namespace doz::util
