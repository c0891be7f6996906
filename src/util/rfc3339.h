// RFC 3339 time stamps, e.g. "2006-01-02T15:04:05.123Z" or "2006-01-02T17:04:05+02:00".
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace doz::util {

// The instant `unix_seconds` + `nanos` (nanoseconds; values outside 0..999999999 are
// carried into the seconds) as RFC 3339 text in the zone `utc_offset_seconds` east of
// UTC: up to nine fraction digits with trailing zeros dropped (no dot when the fraction is
// zero), the zone as Z for offset zero, otherwise a sign and hours:minutes (seconds of
// the offset are not shown). Fails (Invalid) when the year in that zone lies outside
// 0..9999.
Result<std::string> formatRFC3339(int64_t unix_seconds, int32_t nanos, int32_t utc_offset_seconds);

// The process's local zone offset east of UTC, in seconds, at the instant `unix_seconds`
// (daylight saving included). Thread-safe.
int32_t localUtcOffset(int64_t unix_seconds);

}  // namespace doz::util
