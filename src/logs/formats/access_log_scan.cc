#include "logs/formats/access_log_scan.h"

#include "logs/formats/access_time.h"

namespace doz::logs::scan {

std::optional<int64_t> readTime(std::string_view text) {
  struct LastTime {
    char text[32];
    size_t size = 0;
    bool set = false;
    std::optional<int64_t> value;
  };
  thread_local LastTime last;
  if (last.set && text.size() == last.size && std::memcmp(text.data(), last.text, last.size) == 0) {
    return last.value;
  }
  auto parsed = parseAccessTime(text);
  const std::optional<int64_t> value =
      parsed ? std::optional<int64_t>(parsed->unix_nanos) : std::nullopt;
  if (text.size() <= sizeof last.text) {
    std::memcpy(last.text, text.data(), text.size());
    last.size = text.size();
    last.value = value;
    last.set = true;
  }
  return value;
}

}  // namespace doz::logs::scan
