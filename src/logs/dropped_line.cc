#include "logs/dropped_line.h"

#include "util/log.h"
#include "util/quoted_text.h"

namespace doz::logs {

void dropLine(pipeline::Metrics& metrics, util::DeadLetterQueue* dead_letters,
              const std::string& path, uint64_t position, std::string_view reason,
              std::string_view line) {
  if (!reason.empty() && reason.back() == '\n') reason.remove_suffix(1);
  // A reason may quote the line: its bytes must not reach a terminal as they are.
  util::logLine(util::escapeForLog(reason));
  metrics.log_lines_unparsed.add();
  if (dead_letters == nullptr) return;
  dead_letters->offer(path, static_cast<int64_t>(position), reason, line);
}

}  // namespace doz::logs
