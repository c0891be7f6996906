// A fixed pool of worker threads fed by one bounded queue.
//
// push() waits while the queue is full, so a producer faster than the workers is slowed to
// their pace and memory stays bounded by the queue capacity. The workers are std::jthreads
// owned by the pool; each runs `handler` on the items it pops and touches nothing else.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "util/bounded_queue.h"

namespace doz::capture {

template <typename T>
class WorkerPool {
 public:
  using Handler = std::function<void(T&&)>;

  WorkerPool(size_t threads, size_t capacity, Handler handler)
      : queue_(capacity), handler_(std::move(handler)) {
    threads = std::max<size_t>(threads, 1);
    workers_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
      workers_.emplace_back([this] {
        while (auto item = queue_.pop()) handler_(std::move(*item));
      });
    }
  }
  ~WorkerPool() { finish(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Waits for room. False (item dropped) once finish() has begun.
  bool push(T item) { return queue_.push(std::move(item)); }

  // Lets the workers drain what is queued, then joins them. Idempotent; not concurrent
  // with itself.
  void finish() {
    queue_.close();
    workers_.clear();  // joins
  }

  // One worker per core, at least two.
  static size_t defaultThreads() {
    return std::max<size_t>(2, std::thread::hardware_concurrency());
  }

 private:
  util::BoundedQueue<T> queue_;
  const Handler handler_;
  std::vector<std::jthread> workers_;
};

}  // namespace doz::capture
