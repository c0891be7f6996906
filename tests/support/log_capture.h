// Collects what the process log writes while the object lives (the log goes back to
// standard error when it dies). Thread-safe.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"

namespace doz::test {

class LogCapture {
 public:
  // Length of the "YYYY/MM/DD hh:mm:ss " prefix of every line.
  static constexpr size_t kPrefixSize = 20;

  LogCapture() {
    util::setLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { util::setLogSinkForTesting({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines, prefix and line break included.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines without their date and time prefix.
  std::vector<std::string> messages() const {
    std::vector<std::string> out = lines();
    for (std::string& l : out) l.erase(0, std::min(kPrefixSize, l.size()));
    return out;
  }
  // How many lines contain `needle`.
  size_t count(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(),
                      [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  // Everything logged, as one text.
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const std::string& l : lines_) out += l;
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace doz::test
