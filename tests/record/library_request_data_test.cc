// The stored request form: conversions to and from Request, ordering and path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "record/request_data.h"
#include "support/sample_request.h"

namespace doz::record {
namespace {

// Runs the test in a zone five and a half hours east of UTC, given as a POSIX rule so
// that no zone database is needed; the previous zone comes back afterwards.
class InAnotherZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "IST-05:30", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

Request fullRequest(int64_t created_at) {
  Request r = test::everyFieldRequest();
  r.CreatedAt = created_at;
  return r;
}

TEST_F(InAnotherZone, RoundTripKeepsEveryFieldAndTheNanosecondCount) {
  struct Case {
    const char* name;
    int64_t nanos;
    const char* created_at;  // JSON form in the local zone
  } cases[] = {
      {"one second after the epoch", 1000000000, "1970-01-01T05:30:01+05:30"},
      {"the epoch itself", 0, "1970-01-01T05:30:00+05:30"},
      {"one nanosecond before the epoch", -1, "1970-01-01T05:29:59.999999999+05:30"},
      {"negative whole seconds", -86400000000000, "1969-12-31T05:30:00+05:30"},
      {"largest count", std::numeric_limits<int64_t>::max(), "2262-04-12T05:17:16.854775807+05:30"},
      {"smallest count", std::numeric_limits<int64_t>::min(),
       "1677-09-21T05:42:43.145224192+05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request in = fullRequest(c.nanos);
    RequestData d = ToRequestData(in);
    EXPECT_EQ(d.CreatedAt.utc_offset_seconds, 19800);
    EXPECT_GE(d.CreatedAt.nanos, 0);
    EXPECT_LE(d.CreatedAt.nanos, 999999999);
    auto json = toJSON(d);
    ASSERT_TRUE(json) << json.message();
    EXPECT_NE(json->find(std::string(R"("created_at":")") + c.created_at + "\""), std::string::npos)
        << *json;
    EXPECT_EQ(ToRequest(d), in);
  }
}

TEST_F(InAnotherZone, ToRequestIgnoresTheZoneOfTheStoredTime) {
  RequestData d;
  d.CreatedAt = Instant::fromUnixNanos(1000000000, -8 * 3600);
  EXPECT_EQ(ToRequest(d).CreatedAt, 1000000000);
}

TEST(RequestData, FieldsWithoutRequestCounterpartStayEmptyAndAreNotCarriedBack) {
  RequestData d = ToRequestData(fullRequest(5));
  EXPECT_EQ(d.ID, "");
  EXPECT_EQ(d.HostName, "");
  EXPECT_FALSE(d.DataRaw.has_value());
  EXPECT_EQ(d.Weight, 0u);
  EXPECT_EQ(d.Grs, GRS{});
  EXPECT_EQ(d.SortTime, Instant{});
  d.ID = "x";
  d.HostName = "h";
  d.Weight = 7;
  d.Grs.ID = "g";
  EXPECT_EQ(ToRequest(d), fullRequest(5));
}

TEST(RequestData, LessOrdersByInstantOnlyAndEqualTimesAreNotLess) {
  RequestData a, b;
  a.CreatedAt = Instant::fromUnixNanos(1000, 0);
  b.CreatedAt = Instant::fromUnixNanos(1001, -3600);
  EXPECT_TRUE(a.Less(b));
  EXPECT_FALSE(b.Less(a));
  b.CreatedAt = Instant::fromUnixNanos(1000, 7200);  // same instant, other zone
  b.SortTime = Instant::fromUnixNanos(0, 0);
  EXPECT_FALSE(a.Less(b));
  EXPECT_FALSE(b.Less(a));
  RequestData before_epoch;
  before_epoch.CreatedAt = Instant::fromUnixNanos(-1, 0);
  EXPECT_TRUE(before_epoch.Less(a));
}

TEST(RequestData, PathDropsEverythingFromTheFirstQuestionMark) {
  struct Case {
    const char* url;
    const char* path;
  } cases[] = {{"/index.html", "/index.html"},
               {"/search?q=1", "/search"},
               {"/a?b?c", "/a"},
               {"", ""},
               {"?only", ""},
               {"/trailing?", "/trailing"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RequestData d;
    d.Url = c.url;
    EXPECT_EQ(d.Path(), c.path);
  }
}

}  // namespace
}  // namespace doz::record
