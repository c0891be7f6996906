#include "record/values.h"

#include "util/rfc3339.h"

namespace doz::record {

Instant Instant::fromUnixNanos(int64_t unix_nanos, int32_t utc_offset_seconds) {
  constexpr int64_t kBillion = 1000000000;
  int64_t seconds = unix_nanos / kBillion;
  int64_t rest = unix_nanos % kBillion;
  if (rest < 0) {
    rest += kBillion;
    seconds -= 1;
  }
  return Instant{seconds, static_cast<int32_t>(rest), utc_offset_seconds};
}

Instant Instant::localFromUnixNanos(int64_t unix_nanos) {
  Instant t = fromUnixNanos(unix_nanos, 0);
  t.utc_offset_seconds = util::localUtcOffset(t.unix_seconds);
  return t;
}

int64_t Instant::unixNanos() const {
  // Unsigned arithmetic: out-of-range instants wrap instead of overflowing.
  uint64_t n = static_cast<uint64_t>(unix_seconds) * 1000000000u + static_cast<uint64_t>(nanos);
  return static_cast<int64_t>(n);
}

void writeAnyMap(util::JsonWriter& out, const AnyMap& map) {
  if (!map) {
    out.null();
    return;
  }
  out.beginObject();
  for (const auto& [k, v] : *map) {
    out.key(k);
    out.raw(v);
  }
  out.endObject();
}

}  // namespace doz::record
