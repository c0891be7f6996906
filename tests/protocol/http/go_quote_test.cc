#include "protocol/http/go_quote.h"

#include <gtest/gtest.h>

namespace doz::http {
namespace {

TEST(GoQuote, EscapesWhatAnErrorLineCannotShowRaw) {
  struct Case {
    const char* name;
    std::string input;
    const char* expected;
  };
  const Case cases[] = {
      {"plain ascii", "GET", "\"GET\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"quote right after a plain run, at the end", "abc\"", "\"abc\\\"\""},
      {"control between plain runs",
       "ab\x01"
       "cd",
       "\"ab\\x01cd\""},
      {"named controls", std::string("\a\b\f\n\r\t\v", 7), "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other controls as hex", std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"printable utf-8 kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"invalid utf-8 byte as hex",
       "a\xff"
       "b",
       "\"a\\xffb\""},
      {"cut utf-8 sequence as hex", "\xe2\x82", "\"\\xe2\\x82\""},
      {"no-break space as u escape", "\xc2\xa0", "\"\\u00a0\""},
      {"byte order mark as u escape", "\xef\xbb\xbf", "\"\\ufeff\""},
      {"supplementary private use as U escape", "\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"overlong encoding as hex", "\xc0\xaf", "\"\\xc0\\xaf\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoteText(c.input), c.expected);
  }
}

}  // namespace
}  // namespace doz::http
