// What a log source does with a line that becomes no record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pipeline/metrics.h"
#include "util/dead_letter_queue.h"

namespace doz::logs {

// Logs `reason` as one line, its control bytes, C1 controls and invalid UTF-8 written as
// \xNN (util::escapeForLog), so that bytes of the line it quotes cannot act on a terminal;
// counts the line in log_lines_unparsed and, when `dead_letters` is given, offers the line
// to it with `path`, `position` and the reason as it is (the JSON form escapes it) without
// its trailing line break. Thread-safe as the log, the metrics and the queue are.
void dropLine(pipeline::Metrics& metrics, util::DeadLetterQueue* dead_letters,
              const std::string& path, uint64_t position, std::string_view reason,
              std::string_view line);

}  // namespace doz::logs
