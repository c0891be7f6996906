// A span of time: a signed 64-bit count of nanoseconds with a text form such as 90s or
// 10m13s (the grammar and the text form follow the usual duration notation: 300ms, 1.5h,
// 2h45m, -1m30s; "0" alone is zero).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace doz::settings {

struct Duration {
  int64_t ns = 0;

  static constexpr int64_t kNanosecond = 1;
  static constexpr int64_t kMicrosecond = 1000;
  static constexpr int64_t kMillisecond = 1000 * kMicrosecond;
  static constexpr int64_t kSecond = 1000 * kMillisecond;
  static constexpr int64_t kMinute = 60 * kSecond;
  static constexpr int64_t kHour = 60 * kMinute;

  // Parses the duration grammar. Errors (kind Invalid), with the text and the unit as they
  // stand, neither quoted nor escaped:
  //   time: invalid duration <text>
  //   time: missing unit in duration <text>
  //   time: unknown unit <unit> in duration <text>
  static util::Result<Duration> parse(std::string_view text);
  // Parses `text` into this value; on an error the value becomes zero.
  util::Status UnmarshalText(std::string_view text);

  std::string String() const;  // 0s, 250ms, 1.5µs, 10m13s, 1h0m0s, -1m30s
  double Hours() const;
  double Minutes() const;
  double Seconds() const;
  int64_t Nanoseconds() const { return ns; }
  Duration Truncate(Duration m) const;
  Duration Round(Duration m) const;

  auto operator<=>(const Duration&) const = default;
};

}  // namespace doz::settings
