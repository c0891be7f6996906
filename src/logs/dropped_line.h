// What a log source does with a line that becomes no record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pipeline/metrics.h"
#include "util/dead_letter_queue.h"

namespace doz::logs {

// Logs `reason` as it is (one line), counts the line in log_lines_unparsed and, when
// `dead_letters` is given, offers the line to it with `path`, `position` and the reason
// without its trailing line break. Thread-safe as the log, the metrics and the queue are.
void dropLine(pipeline::Metrics& metrics, util::DeadLetterQueue* dead_letters,
              const std::string& path, uint64_t position, std::string_view reason,
              std::string_view line);

}  // namespace doz::logs
