// The time shape of nginx's $time_local and Apache's %t.
//
//   access-time = day "/" month "/" year ":" hour ":" minute ":" second SP zone
//   day    = 2DIGIT                 ; 01..31, and the day must exist in its month
//   month  = 3ALPHA                 ; Jan..Dec, letter case ignored
//   year   = 4DIGIT
//   hour   = 1*2DIGIT               ; 0..23
//   minute = 2DIGIT                 ; 00..59
//   second = 2DIGIT                 ; 00..59
//   zone   = ("+" / "-") 4DIGIT     ; hours (00..24) and minutes (00..59) east of UTC
// Nothing may follow the zone. Example: 10/Oct/2000:13:55:36 -0700.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace doz::logs {

struct AccessTime {
  int64_t unix_nanos = 0;      // the instant, nanoseconds since 1970-01-01 00:00:00 UTC
  int32_t offset_seconds = 0;  // the written zone offset, seconds east of UTC
};

// Parses `text` (exactly the shape above). Errors (kind Invalid) name the input:
//   parsing time "<text>": <cause>
// An instant outside the range of signed 64-bit nanoseconds (before 1677 or after 2262) is
// rejected the same way. Pure; thread-safe; no allocation unless it fails.
util::Result<AccessTime> parseAccessTime(std::string_view text);

}  // namespace doz::logs
