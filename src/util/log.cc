#include "util/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace doz::util {
namespace {

std::mutex sink_mutex;
std::function<void(std::string_view)> test_sink;  // guarded by sink_mutex

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

long long nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string logPrefix(long long unix_nanos) {
  time_t secs = static_cast<time_t>(unix_nanos / 1000000000LL);
  if (unix_nanos < 0 && unix_nanos % 1000000000LL != 0) --secs;
  struct tm tm_local {};
  localtime_r(&secs, &tm_local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm_local.tm_year + 1900,
                tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour, tm_local.tm_min,
                tm_local.tm_sec);
  return buf;
}

void logLine(std::string_view message) {
  std::string line = logPrefix(nowNanos());
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  {
    std::lock_guard lock(sink_mutex);
    if (test_sink) {
      test_sink(line);
      return;
    }
  }
  writeAll(STDERR_FILENO, line.data(), line.size());
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
  }
  va_end(args);
  logLine(text);
}

void setLogSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sink_mutex);
  test_sink = std::move(sink);
}

}  // namespace doz::util
