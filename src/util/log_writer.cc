#include "util/log_writer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace doz::util {
namespace {

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LogWriter::LogWriter(int fd, size_t capacity) : fd_(fd), capacity_(capacity ? capacity : 1) {
  pending_.reserve(capacity_);
  writing_.reserve(capacity_);
  flusher_ = std::jthread([this](std::stop_token stop) { flushLoop(stop); });
}

LogWriter::~LogWriter() {
  flusher_.request_stop();
  if (flusher_.joinable()) flusher_.join();
  flush();
}

void LogWriter::append(std::string_view prefix, std::string_view message) {
  const bool add_break = message.empty() || message.back() != '\n';
  const size_t size = prefix.size() + message.size() + (add_break ? 1 : 0);
  MutexLock lock(append_mutex_);
  while (pending_.size() + size > capacity_) {
    if (pending_.empty()) {
      // Longer than the whole buffer: written on its own, after everything before it.
      lock.unlock();
      std::string line;
      line.reserve(size);
      line.append(prefix).append(message);
      if (add_break) line.push_back('\n');
      MutexLock flushing(flush_mutex_);
      writeOut();
      writeAll(line);
      return;
    }
    lock.unlock();
    {
      MutexLock flushing(flush_mutex_);
      writeOut();
    }
    lock.lock();
  }
  const bool was_empty = pending_.empty();
  pending_.append(prefix).append(message);
  if (add_break) pending_.push_back('\n');
  if (was_empty) {
    oldest_pending_at_ = steadyNanos();
    wake_.notify_one();
  } else if (pending_.size() >= capacity_ / 2 && pending_.size() - size < capacity_ / 2) {
    wake_.notify_one();
  }
}

void LogWriter::flush() {
  MutexLock flushing(flush_mutex_);
  writeOut();
}

uint64_t LogWriter::writes() const { return writes_.load(std::memory_order_relaxed); }

void LogWriter::writeOut() {
  {
    MutexLock lock(append_mutex_);
    if (pending_.empty()) return;
    pending_.swap(writing_);
  }
  writeAll(writing_);
  writing_.clear();
}

void LogWriter::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    writes_.fetch_add(1, std::memory_order_relaxed);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void LogWriter::flushLoop(std::stop_token stop) {
  MutexLock lock(append_mutex_);
  while (!stop.stop_requested()) {
    if (!lock.waitUntilReady(wake_, stop,
                             [&]() DOZ_REQUIRES(append_mutex_) { return !pending_.empty(); }))
      break;
    const auto due = std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(oldest_pending_at_ + kFlushIntervalNanos));
    lock.waitUntilReady(wake_, stop, due, [&]() DOZ_REQUIRES(append_mutex_) {
      return pending_.size() >= capacity_ / 2;
    });
    lock.unlock();
    {
      MutexLock flushing(flush_mutex_);
      writeOut();
    }
    lock.lock();
  }
}

}  // namespace doz::util
