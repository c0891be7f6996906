#include "metrics_endpoint/process_figures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace doz::metrics_endpoint {
namespace {

// The whole of a small /proc file; empty when it cannot be read.
std::string readSmallFile(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> countOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view line) {
  const size_t paren = line.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(paren + 1);
  ProcStat stat;
  // Field 3 (the state) is the first after the parenthesis.
  int field = 2;
  bool have_start = false, have_vsize = false, have_rss = false;
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    ++field;
    if (field == 22) {
      auto v = number<uint64_t>(token);
      if (!v) return std::nullopt;
      stat.start_ticks = *v;
      have_start = true;
    } else if (field == 23) {
      auto v = number<uint64_t>(token);
      if (!v) return std::nullopt;
      stat.virtual_bytes = *v;
      have_vsize = true;
    } else if (field == 24) {
      auto v = number<int64_t>(token);
      if (!v) return std::nullopt;
      stat.resident_pages = *v;
      have_rss = true;
      break;
    }
  }
  if (!have_start || !have_vsize || !have_rss) return std::nullopt;
  return stat;
}

std::optional<int64_t> parseBootTime(std::string_view proc_stat) {
  while (!proc_stat.empty()) {
    const size_t eol = proc_stat.find('\n');
    std::string_view line = proc_stat.substr(0, eol);
    proc_stat.remove_prefix(eol == std::string_view::npos ? proc_stat.size() : eol + 1);
    if (!line.starts_with("btime ")) continue;
    line.remove_prefix(6);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return number<int64_t>(line);
  }
  return std::nullopt;
}

ProcessFigures readProcessFigures() {
  ProcessFigures f;
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    f.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  if (auto stat = parseProcStat(readSmallFile("/proc/self/stat"))) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (page > 0) f.resident_bytes = stat->resident_pages * page;
    f.virtual_bytes = static_cast<int64_t>(stat->virtual_bytes);
    const std::optional<int64_t> boot = parseBootTime(readSmallFile("/proc/stat"));
    if (boot && ticks > 0) {
      f.start_time_seconds = static_cast<double>(*boot) +
                             static_cast<double>(stat->start_ticks) / static_cast<double>(ticks);
    }
  }
  f.open_fds = countOpenFds();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    f.max_fds = static_cast<int64_t>(limit.rlim_cur);
  }
  return f;
}

}  // namespace doz::metrics_endpoint
