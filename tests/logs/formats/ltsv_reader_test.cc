#include "logs/formats/ltsv_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace doz::logs {
namespace {

TEST(LtsvReader, KeepsTheLaterOfRepeatedLabelsAndDashes) {
  auto e =
      readLtsvLine("host:a\thost:b\treq:GET / HTTP/1.1\tstatus:-\tsize:\treferer:-\tapptime:0.25");
  ASSERT_TRUE(e.isOk()) << e.message();
  EXPECT_EQ(e->ClientHost, "b");
  EXPECT_EQ(e->Status, 0);
  EXPECT_EQ(e->Referer, "-");
  EXPECT_EQ(e->AppTime.value_or(0), 0.25);
  EXPECT_FALSE(e->Time.has_value());
}

TEST(LtsvReader, RejectedLinesCarryTheirMessages) {
  const std::string bad_numbers = "host:h\ttime:x\treq:GET / HTTP/1.1\tstatus:abc\treqtime:1.5x";
  const std::string trailing_tab = "host:h\ttime:x\treq:GET / HTTP/1.1\t";
  const std::string two_words = "host:h\ttime:x\treq:GET /";
  const struct {
    const char* name;
    std::string line, error;
  } cases[] = {
      {"every number that is no number is named", bad_numbers,
       "failed to parse ltsvlog (not a ltsv): " + bad_numbers +
           ": status: \"abc\" is not an integer\n"
           "reqtime: \"1.5x\" is not a decimal number"},
      {"a trailing tab leaves an item without a colon", trailing_tab,
       "failed to parse ltsvlog (not a ltsv): " + trailing_tab + ": not a ltsv: " + trailing_tab},
      {"a request of two words", two_words,
       "failed to parse ltsvlog (invalid request): %s: invalid request: GET /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = readLtsvLine(c.line);
    ASSERT_FALSE(e.isOk());
    EXPECT_EQ(e.message(), c.error);
  }
}

}  // namespace
}  // namespace doz::logs
