// A fixed pool of worker threads fed by one bounded queue.
//
// push() waits while the queue is full, so a producer faster than the workers is slowed to
// their pace and memory stays bounded by the queue capacity. The first worker takes every
// item; the others join in only while at least `backlog` items wait, so that a light load
// keeps one worker busy (one thread woken per item, no contention among them) and a heavy
// one spreads over all. The workers are std::jthreads owned by the pool; each runs `handler`
// on the items it pops and touches nothing else.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "util/mutex.h"

namespace doz::capture {

template <typename T>
class WorkerPool {
 public:
  using Handler = std::function<void(T&&)>;

  WorkerPool(size_t threads, size_t capacity, Handler handler, size_t backlog = 2)
      : capacity_(std::max<size_t>(capacity, 1)),
        backlog_(std::max<size_t>(backlog, 1)),
        handler_(std::move(handler)) {
    threads = std::max<size_t>(threads, 1);
    workers_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
      workers_.emplace_back([this, first = i == 0] {
        while (auto item = pop(first)) handler_(std::move(*item));
      });
    }
  }
  ~WorkerPool() { finish(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Moves `item` into the queue, waiting for room. False, with `item` left as it was, once
  // finish() has begun or once `release` is requested while waiting.
  bool push(T& item, const std::stop_token& release = {}) DOZ_EXCLUDES(mutex_) {
    util::MutexLock lock(mutex_);
    lock.waitUntilReady(not_full_, release, [this]() DOZ_REQUIRES(mutex_) {
      return closed_ || items_.size() < capacity_;
    });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    if (items_.size() == 1) first_.notify_one();
    if (items_.size() >= backlog_) others_.notify_one();
    return true;
  }
  // The same for an item given up when it cannot be queued.
  bool push(T&& item) { return push(item); }

  // Lets the workers drain what is queued, then joins them. Idempotent; not concurrent
  // with itself.
  void finish() DOZ_EXCLUDES(mutex_) {
    {
      util::MutexLock lock(mutex_);
      closed_ = true;
    }
    not_full_.notify_all();
    first_.notify_all();
    others_.notify_all();
    workers_.clear();  // joins
  }

  // One worker per core, at least two.
  static size_t defaultThreads() {
    return std::max<size_t>(2, std::thread::hardware_concurrency());
  }

 private:
  // The next item, or none once the pool is finished and drained.
  std::optional<T> pop(bool first) DOZ_EXCLUDES(mutex_) {
    util::MutexLock lock(mutex_);
    if (first) {
      while (!closed_ && items_.empty()) lock.wait(first_);
    } else {
      while (!closed_ && items_.size() < backlog_) lock.wait(others_);
    }
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    // Still a backlog: another helper may join.
    if (items_.size() >= backlog_) others_.notify_one();
    return item;
  }

  const size_t capacity_;
  const size_t backlog_;
  const Handler handler_;
  util::Mutex mutex_;
  std::condition_variable_any not_full_;  // push waits here for room
  std::condition_variable first_;         // the first worker waits here for any item
  std::condition_variable others_;        // the other workers wait here for a backlog
  std::deque<T> items_ DOZ_GUARDED_BY(mutex_);
  bool closed_ DOZ_GUARDED_BY(mutex_) = false;
  std::vector<std::jthread> workers_;  // declared last: joined before the rest goes away
};

}  // namespace doz::capture
