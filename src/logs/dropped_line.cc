#include "logs/dropped_line.h"

#include "util/log.h"

namespace doz::logs {

void dropLine(pipeline::Metrics& metrics, util::DeadLetterQueue* dead_letters,
              const std::string& path, uint64_t position, std::string_view reason,
              std::string_view line) {
  util::logLine(reason);
  metrics.log_lines_unparsed.add();
  if (dead_letters == nullptr) return;
  if (!reason.empty() && reason.back() == '\n') reason.remove_suffix(1);
  dead_letters->offer(path, static_cast<int64_t>(position), reason, line);
}

}  // namespace doz::logs
