#include "settings/value_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "util/quoted_text.h"

namespace doz::settings {
namespace {

TEST(ParseBool, AcceptsExactlyTheTwelveForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    auto v = parseBool(t);
    ASSERT_TRUE(v.isOk());
    EXPECT_TRUE(*v);
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    auto v = parseBool(f);
    ASSERT_TRUE(v.isOk());
    EXPECT_FALSE(*v);
  }
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "on"}) {
    SCOPED_TRACE(bad);
    auto v = parseBool(bad);
    ASSERT_FALSE(v.isOk());
    EXPECT_EQ(v.message(),
              "strconv.ParseBool: parsing " + util::quoteText(bad) + ": invalid syntax");
  }
}

struct IntCase {
  const char* name;
  std::string text;
  int64_t value;
};

TEST(ParseInt, ReadsDecimalHexAndOctal) {
  const IntCase cases[] = {
      {"decimal", "8192", 8192},
      {"plus sign", "+17", 17},
      {"negative", "-17", -17},
      {"zero", "0", 0},
      {"hex", "0x2000", 8192},
      {"hex upper prefix and digits", "0X1F", 31},
      {"negative hex", "-0x10", -16},
      {"octal", "017", 15},
      {"octal zero", "00", 0},
      {"largest", "9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"lowest", "-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"lowest in hex", "-0x8000000000000000", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parseInt(c.text);
    ASSERT_TRUE(v.isOk()) << v.message();
    EXPECT_EQ(*v, c.value);
  }
}

struct IntErrorCase {
  const char* name;
  std::string text;
  std::string error;
};

TEST(ParseInt, RejectsWithTheStrconvTexts) {
  const IntErrorCase cases[] = {
      {"empty", "", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"sign alone", "-", R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"letters", "x", R"(strconv.ParseInt: parsing "x": invalid syntax)"},
      {"hex prefix alone", "0x", R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"digit beyond octal", "08", R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"digit beyond hex", "0x1g", R"(strconv.ParseInt: parsing "0x1g": invalid syntax)"},
      {"binary prefix is not a base", "0b1", R"(strconv.ParseInt: parsing "0b1": invalid syntax)"},
      {"underscores are not digits", "1_000",
       R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"blank", " 1", R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"double sign", "--1", R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
      {"one past the largest", "9223372036854775808",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"one past the lowest", "-9223372036854775809",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"beyond 64 bits", "0x10000000000000000",
       R"(strconv.ParseInt: parsing "0x10000000000000000": value out of range)"},
      {"control bytes quoted", "1\n", R"(strconv.ParseInt: parsing "1\n": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parseInt(c.text);
    ASSERT_FALSE(v.isOk()) << *v;
    EXPECT_EQ(v.message(), c.error);
  }
}

}  // namespace
}  // namespace doz::settings
