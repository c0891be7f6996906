// A fixed-capacity multi-producer, multi-consumer queue.
//
// `push` waits while the queue is full (back-pressure); `tryPush` drops when it is full.
// `close` wakes every waiter: pushes then fail and pops drain what is left, then fail.
// Every member function is thread-safe; all state is guarded by `mutex_`.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "util/mutex.h"

namespace doz::util {

template <typename T>
class BoundedQueue {
 public:
  // A capacity of 0 is taken as 1.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room. Returns false (item dropped) only when the queue is closed.
  bool push(T item) DOZ_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!closed_ && items_.size() >= capacity_) lock.wait(not_full_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Never waits. Returns false (item dropped) when full or closed.
  bool tryPush(T item) DOZ_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item. Empty only when the queue is closed and drained.
  std::optional<T> pop() DOZ_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!closed_ && items_.empty()) lock.wait(not_empty_);
    return takeLocked();
  }

  // Waits at most `timeout` for an item; empty when none came in time, or when the queue is
  // closed and drained.
  template <typename Rep, typename Period>
  std::optional<T> popFor(std::chrono::duration<Rep, Period> timeout) DOZ_EXCLUDES(mutex_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex_);
    while (!closed_ && items_.empty()) {
      if (!lock.waitUntil(not_empty_, deadline)) break;
    }
    return takeLocked();
  }

  // Never waits.
  std::optional<T> tryPop() DOZ_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return takeLocked();
  }

  // Moves up to `max` items, oldest first, to the end of `out` without waiting (one lock for
  // all of them); returns how many.
  size_t tryPopUpTo(std::vector<T>& out, size_t max) DOZ_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const size_t n = std::min(max, items_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    if (n > 0) not_full_.notify_all();
    return n;
  }

  void close() DOZ_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  size_t size() const DOZ_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked() DOZ_REQUIRES(mutex_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable Mutex mutex_;
  std::condition_variable not_full_;   // signalled under mutex_
  std::condition_variable not_empty_;  // signalled under mutex_
  std::deque<T> items_ DOZ_GUARDED_BY(mutex_);
  bool closed_ DOZ_GUARDED_BY(mutex_) = false;
};

}  // namespace doz::util
