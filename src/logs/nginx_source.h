// The two nginx sources: following a growing access log, and replaying a finished one with
// the spacing in time that it records. Both run on the caller's thread until they end.
#pragma once

#include <stop_token>
#include <string>

#include "pipeline/source_context.h"
#include "util/dead_letter_queue.h"
#include "util/result.h"

namespace doz::logs {

// Both sources first check the lines already in the log against the format
// (checkFormatAtStart: a replay its first lines, a follower its last ones) and log one line
// when some do not match. A line that becomes no record is logged with the reason and, when
// `dead_letters` is given, offered to it with its position: a replay's 1-based line number,
// a followed log's byte offset of the line's start.

// Replays the log at `path` from its first line, in the layout `format` (empty allowed),
// timing each line by ReplayPacing and publishing one record per accepted line. Returns ok
// at the end of the file or at a line longer than the line reader's limit. Errors (the
// caller logs the message and ends with status 1): "<path>: <error text>" when the file
// cannot be opened or reading fails, "<path>: not a regular file or a named pipe"; the
// pattern error of buildNginxPattern.
util::Status nginxLogReplay(const pipeline::SourceContext& ctx, const std::string& path,
                            const std::string& format,
                            util::DeadLetterQueue* dead_letters = nullptr);

// Follows the log at `path` from its current end (FileFollower), publishing one record per
// accepted appended line with CreatedAt = its logged time. A line longer than the setting
// MaxLineBytes is read only that far, skipped to its end and dropped (cutLineMessage).
// Returns only when following fails: "<path>: <error text>" when the file is missing or
// cannot be followed at the start, "<path>: not a regular file or a named pipe", the pattern
// error, or the follower's error. Returns ok once ctx.stop is requested.
util::Status nginxLogCapture(const pipeline::SourceContext& ctx, const std::string& path,
                             const std::string& format,
                             util::DeadLetterQueue* dead_letters = nullptr);

}  // namespace doz::logs
