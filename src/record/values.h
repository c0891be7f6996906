// Value types shared by the stored records: a point in time that keeps its zone, and a
// map of free-form values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "util/json_writer.h"
#include "util/result.h"

namespace doz::record {

// An instant together with the zone it is shown in. The default value is the zero time,
// 0001-01-01 00:00:00 UTC, which is what an unset time of a stored record holds.
struct Instant {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;               // 0..999999999
  int32_t utc_offset_seconds = 0;  // zone, east of UTC

  // The instant `unix_nanos` nanoseconds after the epoch (seconds rounded towards minus
  // infinity, so the nanoseconds stay non-negative), shown in the zone `utc_offset_seconds`.
  static Instant fromUnixNanos(int64_t unix_nanos, int32_t utc_offset_seconds);
  // The same, shown in the process's local zone at that instant.
  static Instant localFromUnixNanos(int64_t unix_nanos);

  // Seconds times 1e9 plus the nanoseconds, whatever the zone. Instants outside the
  // signed 64-bit nanosecond range (before 1677 or after 2262) wrap around modulo 2^64.
  int64_t unixNanos() const;

  // True when this instant lies strictly before `other` (zones ignored).
  bool before(const Instant& other) const {
    return unix_seconds != other.unix_seconds ? unix_seconds < other.unix_seconds
                                              : nanos < other.nanos;
  }

  // Writes the RFC 3339 form; fails when the year in its zone lies outside 0..9999.
  [[nodiscard]] util::Status writeJSON(util::JsonWriter& out) const {
    return out.time(unix_seconds, nanos, utc_offset_seconds);
  }

  bool operator==(const Instant&) const = default;
};

// A map from text to any value. Each value is held as its encoded JSON text and written
// as is; members are written in byte order of their keys. An absent map (never created)
// is written as null, an empty one as {}.
using AnyMap = std::optional<std::map<std::string, std::string>>;

// Writes `map` as described above.
void writeAnyMap(util::JsonWriter& out, const AnyMap& map);

}  // namespace doz::record
