#include "util/dead_letter_queue.h"

#include <pthread.h>

#include <span>
#include <utility>

#include "util/json_writer.h"
#include "util/log.h"

namespace doz::util {

DeadLetterQueue::DeadLetterQueue(std::string subject, PublishJSON publish, size_t capacity,
                                 size_t max_queued_bytes)
    : subject_(std::move(subject)),
      publish_(std::move(publish)),
      capacity_(capacity == 0 ? 1 : capacity),
      max_queued_bytes_(max_queued_bytes),
      thread_([this](std::stop_token stop) { run(stop); }) {
  pthread_setname_np(thread_.native_handle(), "dead-letters");
}

DeadLetterQueue::~DeadLetterQueue() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void DeadLetterQueue::offer(std::string_view source, int64_t position, std::string_view reason,
                            std::string_view data) {
  const size_t bytes = source.size() + reason.size() + data.size();
  {
    MutexLock lock(mutex_);
    if (letters_.size() >= capacity_ ||
        (!letters_.empty() && queued_bytes_ + bytes > max_queued_bytes_)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    letters_.push_back(
        Letter{std::string(source), position, std::string(reason), std::string(data)});
    queued_bytes_ += bytes;
    ++accepted_;
  }
  wake_.notify_one();
}

bool DeadLetterQueue::drain(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  const uint64_t target = accepted_;
  while (done_ < target) {
    if (!lock.waitUntil(settled_, deadline)) return done_ >= target;
  }
  return true;
}

std::string DeadLetterQueue::toJSON(std::string_view source, int64_t position,
                                    std::string_view reason, std::string_view data) {
  JsonWriter w;
  w.beginObject();
  w.plainKey("source");
  w.string(source);
  w.plainKey("position");
  w.integer(position);
  w.plainKey("reason");
  w.string(reason);
  w.plainKey("data_base64");
  w.bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  w.endObject();
  return w.take();
}

void DeadLetterQueue::run(std::stop_token stop) {
  bool failing = false;
  for (;;) {
    Letter letter;
    {
      MutexLock lock(mutex_);
      // After a stop, what is queued still goes out; then the thread ends.
      if (!lock.waitUntilReady(wake_, stop,
                               [&]() DOZ_REQUIRES(mutex_) { return !letters_.empty(); }))
        return;
      letter = std::move(letters_.front());
      letters_.pop_front();
      queued_bytes_ -= letter.source.size() + letter.reason.size() + letter.data.size();
    }
    const std::string json = toJSON(letter.source, letter.position, letter.reason, letter.data);
    if (Status s = publish_(subject_, json); s) {
      sent_.fetch_add(1, std::memory_order_relaxed);
      failing = false;
    } else {
      failed_.fetch_add(1, std::memory_order_relaxed);
      if (!failing) logLine("dead letter not published on " + subject_ + ": " + s.message());
      failing = true;
    }
    {
      MutexLock lock(mutex_);
      ++done_;
    }
    settled_.notify_all();
  }
}

}  // namespace doz::util
