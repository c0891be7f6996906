// The process log: standard error, no levels.
//
// Every line starts with the local date and time ("2006/01/02 15:04:05 ") and ends with
// exactly one line break (added when the message lacks one). Safe to call from any thread.
// A line that repeats is held back after its first few in 10 s, and counted; one line per
// 10 s says how many were held back ("message repeated N more times in 10s: <text>", see
// util/log_limiter.h). The value of a credential field in JSON text ("pass":"...",
// "auth_token":"...", see util/credential_mask.h) is never written: it shows as ********.
// Lines are gathered by one util::LogWriter on standard error and leave in batches: at most
// about 100 ms after they were logged, earlier when many are waiting, and at flushLog().
// Each line is written whole, never interleaved with another, and the lines of one thread
// keep their order.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace doz::util {

// Logs one line (the prefix is added here). Cheap: no system call, and no allocation once
// the kinds of lines in use have been seen (but for a line with a credential to hide).
void logLine(std::string_view message);

// printf-style convenience: logf("Failed to parse HTTP header: %s", why.c_str()).
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes out every line logged before the call, after the counts of the repeats held back
// so far. Called before the process ends (main, a fatal exit, the second stop signal) and
// when a stop is requested. Thread-safe.
void flushLog();

// The local-time prefix for a moment given in nanoseconds since the epoch, e.g.
// "2026/12/15 12:46:07 " (with the trailing blank).
std::string logPrefix(long long unix_nanos);

// Tests may divert the log; the sink receives complete lines (prefix and line break
// included), as standard error would: repeats held back, credentials hidden. Each call
// starts the count of repeats afresh. Pass an empty function to restore standard error.
// Not for production use.
void setLogSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace doz::util
