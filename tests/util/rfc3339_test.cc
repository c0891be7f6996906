#include "util/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace doz::util {
namespace {

TEST(Rfc3339, FormatsFractionZoneAndCalendarEdges) {
  const struct {
    const char* name;
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
    const char* want;
  } cases[] = {
      {"epoch", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"trailing fraction zeros dropped", 1136214245, 123000000, 0, "2006-01-02T15:04:05.123Z"},
      {"nine fraction digits", 1136214245, 1, 0, "2006-01-02T15:04:05.000000001Z"},
      {"positive offset", 1136214245, 0, 7200, "2006-01-02T17:04:05+02:00"},
      {"negative offset with minutes", 1136214245, 0, -(3 * 3600 + 30 * 60),
       "2006-01-02T11:34:05-03:30"},
      {"offset seconds not shown", 0, 0, 3600 + 59, "1970-01-01T01:00:59+01:00"},
      {"offset under a minute west shows plus", 0, 0, -30, "1969-12-31T23:59:30+00:00"},
      {"offset moves the date", 1136160000, 0, -3600, "2006-01-01T23:00:00-01:00"},
      {"leap day", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {"before the epoch", -1, 999999999, 0, "1969-12-31T23:59:59.999999999Z"},
      {"nanos carried into seconds", 0, 1500000000, 0, "1970-01-01T00:00:01.5Z"},
      {"negative nanos borrowed", 0, -1, 0, "1969-12-31T23:59:59.999999999Z"},
      {"first second of year 0", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
      {"last second of year 9999", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
      {"year 9999 reached only through the offset", 253402300799 - 3600, 0, 3600,
       "9999-12-31T23:59:59+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = formatRFC3339(c.seconds, c.nanos, c.offset);
    ASSERT_TRUE(r.isOk()) << r.message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Rfc3339, YearOutsideZeroTo9999Fails) {
  const struct {
    const char* name;
    int64_t seconds;
    int32_t offset;
  } cases[] = {
      {"year 10000", 253402300800, 0},
      {"year -1", -62167219201, 0},
      {"offset pushes into year 10000", 253402300799, 1},
      {"offset pushes into year -1", -62167219200, -60},
      {"far future", INT64_MAX, 0},
      {"far past", INT64_MIN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = formatRFC3339(c.seconds, 0, c.offset);
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.kind(), ErrorKind::Invalid);
  }
}

TEST(Rfc3339, LocalOffsetFollowsTheProcessZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  int32_t winter = localUtcOffset(1136214245);  // January
  int32_t summer = localUtcOffset(1151848800);  // July
  setenv("TZ", "UTC", 1);
  tzset();
  int32_t utc = localUtcOffset(1136214245);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_EQ(utc, 0);
  if (winter == 0 && summer == 0) GTEST_SKIP() << "zone data for Europe/Berlin not installed";
  EXPECT_EQ(winter, 3600);
  EXPECT_EQ(summer, 7200);
}

}  // namespace
}  // namespace doz::util
