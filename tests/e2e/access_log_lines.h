// Lines of a short nginx access log, numbered by their URL (/r/<n>), and how the end-to-end
// runs append them to the log a sensor follows.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace doz::test {

// The nginx log_format of the lines below.
inline constexpr char kFormat[] = R"($remote_addr - $remote_user [$time_local] "$request" $status)";

// Line n: a GET of /r/<n>, every line with the same time.
inline std::string logLine(int n) {
  return "192.0.2.1 - - [15/Dec/2026:10:00:00 +0000] \"GET /r/" + std::to_string(n) +
         " HTTP/1.1\" 200\n";
}

// Lines from .. to-1.
inline std::string logLines(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += logLine(i);
  return text;
}

// Appends `text` to the file at `path` in one write, making the file when it is missing.
inline void append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

}  // namespace doz::test
