#include "util/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "util/clock.h"
#include "util/credential_mask.h"
#include "util/log_limiter.h"
#include "util/log_writer.h"
#include "util/mutex.h"

namespace doz::util {
namespace {

Mutex sink_mutex;
std::function<void(std::string_view)> test_sink DOZ_GUARDED_BY(sink_mutex);
std::atomic<bool> test_sink_set{false};

// The process log. Never destroyed: threads may log until the process ends; flushLog() at
// exit (registered with atexit, and called by main before its fast exit) writes the rest.
LogWriter& processWriter() {
  static LogWriter* writer = [] {
    auto* w = new LogWriter(STDERR_FILENO);
    std::atexit(flushLog);
    return w;
  }();
  return *writer;
}

constexpr size_t kPrefixSize = 20;  // "2006/01/02 15:04:05 "

// The prefix of the current second, formatted once per second and thread.
struct PrefixCache {
  time_t second = -1;
  char text[kPrefixSize + 12];
  size_t size = 0;
};
thread_local PrefixCache prefix_cache;

size_t formatPrefix(time_t secs, char* out, size_t room) {
  struct tm tm_local {};
  localtime_r(&secs, &tm_local);
  const int n = std::snprintf(out, room, "%04d/%02d/%02d %02d:%02d:%02d ", tm_local.tm_year + 1900,
                              tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour,
                              tm_local.tm_min, tm_local.tm_sec);
  return n > 0 ? std::min(static_cast<size_t>(n), room - 1) : 0;
}

std::string_view currentPrefix() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  PrefixCache& cache = prefix_cache;
  if (now.tv_sec != cache.second) {
    cache.size = formatPrefix(now.tv_sec, cache.text, sizeof cache.text);
    cache.second = now.tv_sec;
  }
  return std::string_view(cache.text, cache.size);
}

// Writes one line as it stands: to the test sink when one is set, else to the process log.
void writeLine(std::string_view message) {
  const std::string_view prefix = currentPrefix();
  if (test_sink_set.load(std::memory_order_acquire)) {
    MutexLock lock(sink_mutex);
    if (test_sink) {
      std::string line;
      line.reserve(prefix.size() + message.size() + 1);
      line.append(prefix).append(message);
      if (line.back() != '\n') line.push_back('\n');
      test_sink(line);
      return;
    }
  }
  processWriter().append(prefix, message);
}

// The repeats of one line are held back here (see util/log_limiter.h). Never destroyed, like
// the writer. Once it first holds a line back, a thread of its own writes the summaries of
// the windows that are over, within a second of their end, even when nothing else is logged.
struct Repeats {
  RepeatLimiter limiter{realClock(), writeLine};
  std::once_flag sweeper;
};

Repeats& repeats() {
  static Repeats* r = new Repeats;
  return *r;
}

void startSweeper(Repeats& r) {
  std::call_once(r.sweeper, [&r] {
    std::thread([&r] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        (void)r.limiter.sweep();
      }
    }).detach();
  });
}

}  // namespace

std::string logPrefix(long long unix_nanos) {
  time_t secs = static_cast<time_t>(unix_nanos / 1000000000LL);
  if (unix_nanos < 0 && unix_nanos % 1000000000LL != 0) --secs;
  char buf[64];
  return std::string(buf, formatPrefix(secs, buf, sizeof buf));
}

void logLine(std::string_view message) {
  // A credential never reaches the log, whichever text carried it.
  std::string masked;
  if (hasCredentials(message)) {
    masked = maskCredentials(message);
    message = masked;
  }
  Repeats& r = repeats();
  if (!r.limiter.admit(message)) {
    startSweeper(r);
    return;
  }
  writeLine(message);
}

void logf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) {
    va_end(args);
    logLine({});
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(args);
    logLine(std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  text.resize(static_cast<size_t>(n));
  logLine(text);
}

void flushLog() {
  repeats().limiter.flush();
  processWriter().flush();
}

void setLogSinkForTesting(std::function<void(std::string_view)> sink) {
  // A diverted log starts afresh: what the previous one held back is told to it, and no
  // line counts as a repeat of one logged before.
  repeats().limiter.reset();
  MutexLock lock(sink_mutex);
  test_sink = std::move(sink);
  test_sink_set.store(static_cast<bool>(test_sink), std::memory_order_release);
}

}  // namespace doz::util
