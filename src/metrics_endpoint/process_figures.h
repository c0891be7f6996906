// The standard figures of the running process, as Prometheus clients name them:
// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_start_time_seconds, process_open_fds and process_max_fds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace doz::metrics_endpoint {

struct ProcessFigures {
  double cpu_seconds = 0;  // user and system time of every thread
  std::optional<int64_t> resident_bytes;
  std::optional<int64_t> virtual_bytes;
  std::optional<double> start_time_seconds;  // since the epoch
  std::optional<int64_t> open_fds;
  std::optional<int64_t> max_fds;
};

// Reads the calling process's figures from getrusage, getrlimit and /proc/self (stat and
// fd) and /proc/stat (boot time). A figure that cannot be read is left empty. Thread-safe.
ProcessFigures readProcessFigures();

// The parts of a /proc/<pid>/stat line that the figures need. The command name in
// parentheses may hold blanks and parentheses itself; fields are counted from the last ')'.
struct ProcStat {
  uint64_t start_ticks = 0;    // field 22: start time, clock ticks after boot
  uint64_t virtual_bytes = 0;  // field 23
  int64_t resident_pages = 0;  // field 24
};
std::optional<ProcStat> parseProcStat(std::string_view line);

// The "btime" value (boot time, seconds since the epoch) of a /proc/stat text.
std::optional<int64_t> parseBootTime(std::string_view proc_stat);

}  // namespace doz::metrics_endpoint
