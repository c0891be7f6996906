#include "logs/formats/access_time.h"

#include <gtest/gtest.h>

#include <string>

namespace doz::logs {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

TEST(AccessTime, ReadsTheInstantAndTheOffset) {
  struct Case {
    const char* name;
    const char* text;
    int64_t unix_seconds;
    int32_t offset;
  } cases[] = {
      {"west of UTC", "10/Oct/2000:13:55:36 -0700", 971211336, -7 * 3600},
      {"month in lower case", "10/oct/2000:13:55:36 -0700", 971211336, -7 * 3600},
      {"month in upper case", "10/OCT/2000:13:55:36 -0700", 971211336, -7 * 3600},
      {"one-digit hour", "10/Oct/2000:3:55:36 +0000", 971150136, 0},
      {"half-hour zone east", "01/Jan/2024:05:30:00 +0530", 1704067200, 5 * 3600 + 1800},
      {"leap day", "29/Feb/2000:00:00:00 +0000", 951782400, 0},
      {"before 1970", "31/Dec/1969:23:59:59 +0000", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parseAccessTime(c.text);
    ASSERT_TRUE(t.isOk()) << t.message();
    EXPECT_EQ(t->unix_nanos, c.unix_seconds * kSecond);
    EXPECT_EQ(t->offset_seconds, c.offset);
  }
}

TEST(AccessTime, RejectsWhatIsNotTheShape) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"trailing text after the zone", "10/Oct/2000:13:55:36 -0700 x"},
      {"one-digit day", "1/Oct/2000:13:55:36 -0700"},
      {"31st of February", "31/Feb/2000:13:55:36 -0700"},
      {"29th of February outside a leap year", "29/Feb/2001:13:55:36 -0700"},
      {"day zero", "00/Oct/2000:13:55:36 -0700"},
      {"unknown month", "10/Foo/2000:13:55:36 -0700"},
      {"hour 24", "10/Oct/2000:24:00:00 -0700"},
      {"three-digit hour", "10/Oct/2000:013:55:36 -0700"},
      {"one-digit minute", "10/Oct/2000:13:5:36 -0700"},
      {"second 60", "10/Oct/2000:13:55:60 -0700"},
      {"fraction of a second", "10/Oct/2000:13:55:36.5 -0700"},
      {"zone without sign", "10/Oct/2000:13:55:36 0700"},
      {"short zone", "10/Oct/2000:13:55:36 -070"},
      {"missing zone", "10/Oct/2000:13:55:36"},
      {"two-digit year", "10/Oct/00:13:55:36 -0700"},
      {"empty", ""},
      {"cut after the month", "10/Oct"},
      {"after the range of int64 nanoseconds", "01/Jan/9999:00:00:00 +0000"},
      {"before the range of int64 nanoseconds", "01/Jan/1600:00:00:00 +0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parseAccessTime(c.text);
    ASSERT_FALSE(t.isOk());
    EXPECT_EQ(t.kind(), util::ErrorKind::Invalid);
    EXPECT_NE(t.message().find("\"" + c.text + "\""), std::string::npos) << t.message();
  }
}

}  // namespace
}  // namespace doz::logs
