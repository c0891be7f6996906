#include "capture/protocol.h"

#include <gtest/gtest.h>

#include <string_view>

namespace doz::capture {
namespace {

TEST(ParseProtocol, OnlyTheExactLowerCaseNamesChooseAnExtractor) {
  struct Case {
    std::string_view setting;
    Protocol expected;
  };
  const Case cases[] = {
      {"http", Protocol::Http},   {"ajp13", Protocol::Ajp13}, {"HTTP", Protocol::Other},
      {"AJP13", Protocol::Other}, {" http", Protocol::Other}, {"http ", Protocol::Other},
      {"https", Protocol::Other}, {"ajp", Protocol::Other},   {"", Protocol::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(parseProtocol(c.setting), c.expected);
  }
}

}  // namespace
}  // namespace doz::capture
