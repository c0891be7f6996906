#include "settings/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace doz::settings {
namespace {

constexpr int64_t kNs = Duration::kNanosecond;
constexpr int64_t kUs = Duration::kMicrosecond;
constexpr int64_t kMs = Duration::kMillisecond;
constexpr int64_t kS = Duration::kSecond;
constexpr int64_t kMin = Duration::kMinute;
constexpr int64_t kH = Duration::kHour;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();

struct ParseCase {
  const char* name;
  std::string text;
  int64_t ns;
};

TEST(DurationParse, AcceptsTheGrammar) {
  const ParseCase cases[] = {
      {"zero alone", "0", 0},
      {"signed zero alone", "-0", 0},
      {"plus zero alone", "+0", 0},
      {"zero with unit", "0s", 0},
      {"seconds", "5s", 5 * kS},
      {"many seconds", "1478s", 1478 * kS},
      {"negative", "-5s", -5 * kS},
      {"explicit plus", "+5s", 5 * kS},
      {"negative zero with unit", "-0s", 0},
      {"fraction", "5.6s", 5 * kS + 600 * kMs},
      {"point without fraction digits", "5.s", 5 * kS},
      {"point without whole digits", ".5s", 500 * kMs},
      {"trailing fraction zeros", "100.00100s", 100 * kS + 1 * kMs},
      {"nanoseconds", "10ns", 10 * kNs},
      {"microseconds us", "11us", 11 * kUs},
      {"microseconds micro sign", "12\xC2\xB5s", 12 * kUs},
      {"microseconds greek mu", "12\xCE\xBCs", 12 * kUs},
      {"milliseconds", "13ms", 13 * kMs},
      {"minutes", "15m", 15 * kMin},
      {"hours", "16h", 16 * kH},
      {"fractional hours", "1.5h", 90 * kMin},
      {"two elements", "2h45m", 2 * kH + 45 * kMin},
      {"elements in any order", "10.5s4m", 4 * kMin + 10 * kS + 500 * kMs},
      {"negative compound", "-1m30s", -(90 * kS)},
      {"every unit", "1h2m3s4ms5us6ns", kH + 2 * kMin + 3 * kS + 4 * kMs + 5 * kUs + 6 * kNs},
      {"fraction beyond nanoseconds", "0.3333333333333333333h", 20 * kMin},
      {"fraction digits beyond 63 bits are ignored", "0.100000000000000000000h", 6 * kMin},
      {"largest in nanoseconds", "9223372036854775807ns", kMax},
      {"largest in parts", "9223372036s854ms775us807ns", kMax},
      {"largest with fraction", "9223372036854775.807us", kMax},
      {"lowest in nanoseconds", "-9223372036854775808ns", kLowest},
      {"lowest in text form", "-2562047h47m16.854775808s", kLowest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Duration::parse(c.text);
    ASSERT_TRUE(parsed.isOk()) << parsed.message();
    EXPECT_EQ(parsed->ns, c.ns);
  }
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string error;
};

TEST(DurationParse, RejectsWithTheExactError) {
  // The text and the unit are echoed as they stand: no quotes, no escapes.
  const ErrorCase cases[] = {
      {"empty", "", "time: invalid duration "},
      {"sign alone", "-", "time: invalid duration -"},
      {"unit alone", "s", "time: invalid duration s"},
      {"point alone", ".", "time: invalid duration ."},
      {"point and unit", "-.s", "time: invalid duration -.s"},
      {"number without unit", "3", "time: missing unit in duration 3"},
      {"second number without unit", "1h30", "time: missing unit in duration 1h30"},
      {"two points", "1.1.1s", "time: missing unit in duration 1.1.1s"},
      {"unknown unit", "1d", "time: unknown unit d in duration 1d"},
      {"blank is part of the unit", "1 s", "time: unknown unit  s in duration 1 s"},
      {"upper-case unit", "1S", "time: unknown unit S in duration 1S"},
      {"too many hours", "3000000h", "time: invalid duration 3000000h"},
      {"one past the largest", "9223372036854775808ns",
       "time: invalid duration 9223372036854775808ns"},
      {"one past the largest in parts", "9223372036s854ms775us808ns",
       "time: invalid duration 9223372036s854ms775us808ns"},
      {"one past the lowest", "-9223372036854775809ns",
       "time: invalid duration -9223372036854775809ns"},
      {"digits beyond 64 bits", "99999999999999999999ns",
       "time: invalid duration 99999999999999999999ns"},
      {"invalid UTF-8 is echoed byte for byte", "\x85\x85", "time: invalid duration \x85\x85"},
      {"control bytes are echoed byte for byte", "1\n2", "time: unknown unit \n in duration 1\n2"},
      {"quotes are not escaped", "\"1s\"", "time: invalid duration \"1s\""},
      {"backslash is not escaped", "1\\s", "time: unknown unit \\s in duration 1\\s"},
      {"non-ASCII unit is echoed byte for byte", "1\xC2\xB5",
       "time: unknown unit \xC2\xB5 in duration 1\xC2\xB5"},
      {"non-ASCII bytes join the unit", "1s\xE2\x82\xAC",
       "time: unknown unit s\xE2\x82\xAC in duration 1s\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Duration::parse(c.text);
    ASSERT_FALSE(parsed.isOk()) << parsed->ns;
    EXPECT_EQ(parsed.message(), c.error);
    EXPECT_EQ(parsed.kind(), util::ErrorKind::Invalid);
  }
}

TEST(DurationParse, UnmarshalTextLeavesZeroOnError) {
  Duration d{5 * kS};
  EXPECT_FALSE(d.UnmarshalText("90").isOk());
  EXPECT_EQ(d.ns, 0);
  EXPECT_TRUE(d.UnmarshalText("90s").isOk());
  EXPECT_EQ(d.ns, 90 * kS);
}

struct TextCase {
  const char* name;
  int64_t ns;
  std::string text;
};

TEST(DurationString, WritesTheTextForm) {
  const TextCase cases[] = {
      {"zero", 0, "0s"},
      {"one nanosecond", 1, "1ns"},
      {"nanoseconds", 42, "42ns"},
      {"microseconds with micro sign", 1500, "1.5\xC2\xB5s"},
      {"milliseconds", 250 * kMs, "250ms"},
      {"fractional milliseconds", 2200 * kUs, "2.2ms"},
      {"seconds", 3300 * kMs, "3.3s"},
      {"minutes and seconds", 613 * kS, "10m13s"},
      {"one hour prints zero minutes and seconds", kH, "1h0m0s"},
      {"fractional seconds", 90 * kS + 500 * kMs, "1m30.5s"},
      {"hours and minutes", 2 * kH + 45 * kMin, "2h45m0s"},
      {"one nanosecond past minutes", 8 * kMin + 1, "8m0.000000001s"},
      {"negative", -(90 * kS), "-1m30s"},
      {"negative below a second", -250 * kMs, "-250ms"},
      {"largest", kMax, "2562047h47m16.854775807s"},
      {"lowest", kLowest, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Duration{c.ns}.String(), c.text);
    auto back = Duration::parse(c.text);
    ASSERT_TRUE(back.isOk()) << back.message();
    EXPECT_EQ(back->ns, c.ns) << "text form does not read back";
  }
}

struct RoundCase {
  const char* name;
  int64_t ns, multiple, truncated, rounded;
};

TEST(DurationArithmetic, TruncateAndRoundSaturateInsteadOfWrapping) {
  const RoundCase cases[] = {
      {"exact multiple", 6 * kS, 2 * kS, 6 * kS, 6 * kS},
      {"below half", 61 * kS, kMin, kMin, kMin},
      {"half rounds away from zero", 90 * kS, kMin, kMin, 2 * kMin},
      {"negative half rounds away from zero", -90 * kS, kMin, -kMin, -2 * kMin},
      {"non-positive multiple changes nothing", 1234, 0, 1234, 1234},
      {"negative multiple changes nothing", 1234, -10, 1234, 1234},
      {"rounding up past the largest saturates", kMax, 2 * kH, kMax - kMax % (2 * kH), kMax},
      {"rounding down past the lowest saturates", kLowest, 3 * kH, kLowest - kLowest % (3 * kH),
       kLowest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Duration{c.ns}.Truncate(Duration{c.multiple}).ns, c.truncated);
    EXPECT_EQ(Duration{c.ns}.Round(Duration{c.multiple}).ns, c.rounded);
  }
}

TEST(DurationArithmetic, ConversionsKeepTheFraction) {
  const Duration d{kH + 30 * kMin + 1500 * kMs};
  EXPECT_DOUBLE_EQ(d.Hours(), 1.5 + 1.5 / 3600);
  EXPECT_DOUBLE_EQ(d.Minutes(), 90.025);
  EXPECT_DOUBLE_EQ(d.Seconds(), 5401.5);
  EXPECT_EQ(d.Nanoseconds(), 5401500 * kMs);
  EXPECT_DOUBLE_EQ(Duration{-1500 * kMs}.Seconds(), -1.5);
}

}  // namespace
}  // namespace doz::settings
