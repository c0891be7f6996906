// The Apache / LTSV access-log sources: following a live log, and replaying a recorded one.
#pragma once

#include <stop_token>
#include <string>

#include "pipeline/source_context.h"
#include "util/result.h"

namespace doz::logs {

// Follows the log at `path` (tail -F), guessing its format from the first line that reads,
// and publishes one record per appended line. Returns when the follower stops; an error
// (missing file at start, follower failure) ends the run.
// Returns ok once context.stop is requested.
util::Status apacheLogCapture(const pipeline::SourceContext& context, const std::string& path);

// Replays the log at `path` from its first line with the spacing in time it records.
// A line whose time cannot be read goes out at once, with the time it is sent as its
// creation time, and does not set the replay offset.
util::Status apacheLogReplay(const pipeline::SourceContext& context, const std::string& path);

}  // namespace doz::logs
