#include "settings/value_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace doz::settings {
namespace {

struct QuoteCase {
  const char* name;
  std::string text;
  std::string quoted;
};

TEST(Quote, EscapesEverythingThatIsNotPrintable) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc 123", R"("abc 123")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL as hex", std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"printable non-ASCII kept", "caf\xC3\xA9 \xC2\xB5s", "\"caf\xC3\xA9 \xC2\xB5s\""},
      {"invalid UTF-8 byte as hex", "a\xFF" "b", R"("a\xffb")"},
      {"truncated sequence as hex", "\xE2\x82", R"("\xe2\x82")"},
      {"overlong encoding as hex", "\xC0\xAF", R"("\xc0\xaf")"},
      {"encoded surrogate as hex", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"no-break space", "\xC2\xA0", R"("\u00a0")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"zero-width space", "\xE2\x80\x8B", R"("\u200b")"},
      {"byte order mark", "\xEF\xBB\xBF", R"("\ufeff")"},
      {"plane 16 private use", "\xF4\x8F\xBF\xBD", R"("\U0010fffd")"},
      {"emoji kept", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.text), c.quoted);
  }
}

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
    EXPECT_EQ(v.message(), "strconv.ParseBool: parsing " + quote(bad) + ": invalid syntax");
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
      {"underscores are not digits", "1_000", R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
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
