#include "util/quoted_text.h"

#include <gtest/gtest.h>

#include <string>

namespace doz::util {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::string expected;
};

TEST(QuoteText, EscapesWhatAnErrorLineCannotShowRaw) {
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain ascii", "abc 123", R"("abc 123")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"quote right after a plain run, at the end", "abc\"", R"("abc\"")"},
      {"control between plain runs",
       "ab\x01"
       "cd",
       R"("ab\x01cd")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL as hex", std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"printable non-ASCII kept", "caf\xc3\xa9 \xc2\xb5s", "\"caf\xc3\xa9 \xc2\xb5s\""},
      {"invalid UTF-8 byte as hex",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"cut sequence as hex", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong encoding as hex", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate as hex", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"zero-width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"invisible operator range", "\xe2\x81\xa5", R"("\u2065")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"noncharacter", "\xef\xbf\xbe", R"("\ufffe")"},
      {"format character above the first plane", "\xf0\x93\x90\xb0", R"("\U00013430")"},
      {"tag character", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"variation selector kept", "\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},
      {"supplementary private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"plane 16 private use", "\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},
      {"beyond U+10FFFF as hex", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"emoji kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoteText(c.text), c.expected);
    std::string appended = "x";
    appendQuoted(appended, c.text);
    EXPECT_EQ(appended, "x" + c.expected);
  }
}

TEST(EscapeControlBytes, WritesOnlyControlBytesAsHex) {
  const Case cases[] = {
      {"empty", "", ""},
      {"plain text unchanged, no quotes added", "a.b \"c\"", "a.b \"c\""},
      {"line end and tab", "a\nb\tc", R"(a\x0ab\x09c)"},
      {"NUL and escape", std::string("\x00\x1b", 2), R"(\x00\x1b)"},
      {"DEL", "\x7f", R"(\x7f)"},
      {"non-ASCII bytes unchanged", "\xc3\xa9\xff", "\xc3\xa9\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeControlBytes(c.text), c.expected);
  }
}

}  // namespace
}  // namespace doz::util
