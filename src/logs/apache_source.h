// The Apache / LTSV access-log sources: following a live log, and replaying a recorded one.
#pragma once

#include <stop_token>
#include <string>

#include "pipeline/source_context.h"
#include "util/dead_letter_queue.h"
#include "util/result.h"

namespace doz::logs {

// Both sources first check the lines already in the log (checkFormatAtStart: a replay its
// first lines, a follower its last ones) and log one line when some do not read. A line that
// becomes no record is logged with the reason and, when `dead_letters` is given, offered to
// it with its position: a replay's 1-based line number, a followed log's byte offset of the
// line's start.

// Follows the log at `path` (tail -F), guessing its format from the first line that reads,
// and publishes one record per appended line. A line longer than the setting MaxLineBytes is
// read only that far, skipped to its end and dropped (cutLineMessage). Returns when the
// follower stops; an error (missing file at start, a path that is not a regular file or a
// named pipe, follower failure) ends the run.
// Returns ok once context.stop is requested.
util::Status apacheLogCapture(const pipeline::SourceContext& context, const std::string& path,
                              util::DeadLetterQueue* dead_letters = nullptr);

// Replays the log at `path` from its first line with the spacing in time it records.
// A line whose time cannot be read goes out at once, with the time it is sent as its
// creation time, and does not set the replay offset.
util::Status apacheLogReplay(const pipeline::SourceContext& context, const std::string& path,
                             util::DeadLetterQueue* dead_letters = nullptr);

}  // namespace doz::logs
