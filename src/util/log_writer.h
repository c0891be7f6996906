// A writer of log lines to one file descriptor that gathers them into few write(2) calls.
//
// Lines are appended to a buffer; the writer's own flusher thread writes the buffer out
// once its oldest line has waited kFlushIntervalNanos, or earlier once it holds half its
// capacity. A writer that finds the buffer full writes it out itself, so memory stays
// bounded and a burst is slowed to the pace of the file descriptor instead of lost. Every
// line is written whole, and lines leave in the order in which they were appended (the
// lines of one thread keep their order). flush() writes out everything appended before it.
//
// Threads: append() and flush() may be called from any number of threads. The flusher
// thread (owned, joined by the destructor) touches the buffers and the file descriptor
// only. Lock order when both are held: flush_mutex_, then append_mutex_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "util/mutex.h"

namespace doz::util {

class LogWriter {
 public:
  static constexpr size_t kDefaultCapacity = 256 * 1024;
  static constexpr int64_t kFlushIntervalNanos = 100'000'000;

  // Writes to `fd` (not owned, not closed here). `capacity` bounds the bytes buffered.
  explicit LogWriter(int fd, size_t capacity = kDefaultCapacity);
  // Writes out what is buffered, then stops and joins the flusher.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Appends one line: `prefix`, `message`, and a line break when `message` lacks one.
  // Waits only when the buffer is full (it is then written out on this thread).
  void append(std::string_view prefix, std::string_view message)
      DOZ_EXCLUDES(flush_mutex_, append_mutex_);

  // Writes out every line appended before the call; returns once they are written.
  void flush() DOZ_EXCLUDES(flush_mutex_, append_mutex_);

  // write(2) calls made so far (for tests and benchmarks).
  uint64_t writes() const;

 private:
  void flushLoop(std::stop_token stop) DOZ_EXCLUDES(flush_mutex_, append_mutex_);
  // Swaps the buffers and writes the full one out.
  void writeOut() DOZ_REQUIRES(flush_mutex_) DOZ_EXCLUDES(append_mutex_);
  void writeAll(std::string_view bytes);

  const int fd_;
  const size_t capacity_;

  // Held while bytes are written to fd_; taken before append_mutex_ when both are held.
  Mutex flush_mutex_;
  std::string writing_ DOZ_GUARDED_BY(flush_mutex_);  // empty between flushes
  std::atomic<uint64_t> writes_{0};

  Mutex append_mutex_;
  std::condition_variable_any wake_;  // the flusher waits on it, under append_mutex_
  std::string pending_ DOZ_GUARDED_BY(append_mutex_);
  // When the oldest pending line was appended (steady clock, nanoseconds). A condition wait
  // with a deadline needs the real clock, so the writer reads it directly rather than
  // through util::Clock.
  int64_t oldest_pending_at_ DOZ_GUARDED_BY(append_mutex_) = 0;

  // Declared last: it starts after, and stops before, everything it uses.
  std::jthread flusher_;
};

}  // namespace doz::util
