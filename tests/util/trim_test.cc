#include "util/trim.h"

#include <gtest/gtest.h>

#include <string_view>

namespace doz::util {
namespace {

struct Case {
  const char* name;
  std::string_view text;
  std::string_view expected;
};

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaceAtBothEndsOnly) {
  const Case cases[] = {
      {"empty", "", ""},
      {"nothing to trim", "x y", "x y"},
      {"all space", "   ", ""},
      {"ASCII space and line ends", " \t\r\n\v\fx y\xc2\x85", "x y"},
      {"no-break space", "\xc2\xa0z\xc2\xa0", "z"},
      {"en quad, line separator, narrow no-break space", "\xe2\x80\x80\xe2\x80\xa8z\xe2\x80\xaf",
       "z"},
      {"ogham space, medium math space, ideographic space", "\xe1\x9a\x80\xe2\x81\x9fz\xe3\x80\x80",
       "z"},
      {"zero-width space is not white space", "\xe2\x80\x8bz", "\xe2\x80\x8bz"},
      {"cut sequence is not space", "\xc2", "\xc2"},
      {"cut sequence at the end is kept", "z\xe2\x80", "z\xe2\x80"},
      {"space inside kept",
       "\xc2\xa0"
       "a\xc2\xa0"
       "b\xc2\xa0",
       "a\xc2\xa0"
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimSpace(c.text), c.expected);
  }
}

TEST(TrimIf, RemovesOnlyTheBytesTheCallerNames) {
  constexpr auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const Case cases[] = {
      {"empty", "", ""},
      {"blanks and tabs", " \t a b \t ", "a b"},
      {"line ends are not blanks", "\r\n a \r\n", "\r\n a \r\n"},
      {"only blanks", " \t ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimIf(c.text, blank), c.expected);
  }
  static_assert(trimIf(" a ", blank) == "a");
}

}  // namespace
}  // namespace doz::util
