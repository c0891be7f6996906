// The two nginx sources: following a growing access log, and replaying a finished one with
// the spacing in time that it records. Both run on the caller's thread until they end.
#pragma once

#include <stop_token>
#include <string>

#include "pipeline/source_context.h"
#include "util/result.h"

namespace doz::logs {

// Replays the log at `path` from its first line, in the layout `format` (empty allowed),
// timing each line by ReplayPacing and publishing one record per accepted line. Returns ok
// at the end of the file or at a line longer than the line reader's limit. Errors (the
// caller logs the message and ends with status 1): "<path>: <error text>" when the file
// cannot be opened or reading fails; the pattern error of buildNginxPattern.
util::Status nginxLogReplay(const pipeline::SourceContext& ctx, const std::string& path,
                            const std::string& format);

// Follows the log at `path` from its current end (FileFollower), publishing one record per
// accepted appended line with CreatedAt = its logged time. Returns only when following
// fails: "<path>: <error text>" when the file is missing or cannot be followed at the start,
// the pattern error, or the follower's error. Returns ok once ctx.stop is requested.
util::Status nginxLogCapture(const pipeline::SourceContext& ctx, const std::string& path,
                             const std::string& format);

}  // namespace doz::logs
