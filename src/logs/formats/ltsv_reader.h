// The reader of LTSV access-log lines.
//
//   line  = item *(HT item)
//   item  = label ":" value                 ; both trimmed; the value may hold colons
//
// A label read into the entry is one of host, vhost, remoteuser, user, time, req, status,
// size, referer, ua, reqtime, apptime, taken_sec, forwardedfor, uri, protocol, method; any
// other is skipped, and of a repeated label the later one counts.
#pragma once

#include <optional>
#include <string_view>

#include "logs/formats/apache_entry.h"
#include "logs/formats/format_mismatch.h"
#include "util/result.h"

namespace doz::logs {

// Reads an LTSV line into `entry` (cleared first). Errors carry the full messages, e.g.
// "failed to parse ltsvlog (not a ltsv): <line>: <cause>".
util::Status readLtsvLine(std::string_view line, AccessLogEntry& entry);
util::Result<AccessLogEntry> readLtsvLine(std::string_view line);

// Where a line leaves the LTSV layout; nullopt when the layout fits it. An item without a
// label and colon, or a number field whose value is no number, does not fit; a line
// rejected only for its request fits.
//   expected an integer as the value of status, found "abc"
std::optional<FormatMismatch> explainLtsvMismatch(std::string_view line);

}  // namespace doz::logs
