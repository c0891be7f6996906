#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace doz::util {
namespace {

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesWithPaddingToMultipleOfFour) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base64Encode(bytesOf(c.in)), c.want);
    auto back = base64Decode(c.want);
    ASSERT_TRUE(back.isOk()) << back.message();
    EXPECT_EQ(*back, bytesOf(c.in));
  }
}

TEST(Base64, UsesStandardAlphabetForHighBits) {
  const std::vector<uint8_t> in = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64Encode(in), "+/+/");
}

TEST(Base64, DecodeIgnoresLineBreaks) {
  auto r = base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(*r, bytesOf("foobar"));
}

TEST(Base64, DecodeRejectsMalformedText) {
  const char* cases[] = {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zg=a", "=Zg=", "Zm-v"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto r = base64Decode(c);
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.kind(), ErrorKind::Invalid);
  }
}

}  // namespace
}  // namespace doz::util
