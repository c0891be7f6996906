#include "net/address.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace doz::net {
namespace {

// Parses from an exact-size heap copy so AddressSanitizer sees any over-read.
std::optional<Address> parseCopy(std::string_view text) {
  std::unique_ptr<char[]> copy(new char[text.size() ? text.size() : 1]);
  std::copy(text.begin(), text.end(), copy.get());
  return parseAddress(std::string_view(copy.get(), text.size()));
}

struct RoundTrip {
  const char* name;
  const char* input;
  const char* text;  // the text form after parsing
};

TEST(Address, TextFormFollowsCompressedCanonicalRules) {
  const RoundTrip cases[] = {
      {"dotted ipv4", "192.0.2.1", "192.0.2.1"},
      {"ipv4 zeros and maxima", "0.0.0.0", "0.0.0.0"},
      {"ipv4 broadcast", "255.255.255.255", "255.255.255.255"},
      {"unspecified is two colons", "::", "::"},
      {"loopback", "::1", "::1"},
      {"trailing run", "1::", "1::"},
      {"first of two equal runs compressed", "a:0:0:b:0:0:c:d", "a::b:0:0:c:d"},
      {"longer later run wins", "a:0:0:b::", "a:0:0:b::"},
      {"single zero group not compressed", "1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"leading zeros of groups dropped", "2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"upper case becomes lower case", "2001:DB8::ABCD", "2001:db8::abcd"},
      {"leading zero run", "0:0:0:1:2:3:4:5", "::1:2:3:4:5"},
      {"full address without zero run", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"mapped ipv4 shown dotted", "::ffff:1.2.3.4", "1.2.3.4"},
      {"mapped ipv4 written in hex shown dotted", "::ffff:102:304", "1.2.3.4"},
      {"embedded ipv4 not mapped stays ipv6", "::1.2.3.4", "::102:304"},
      {"embedded ipv4 after six groups", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"unique local", "fd12::1", "fd12::1"},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Address> a = parseCopy(c.input);
    ASSERT_TRUE(a.has_value()) << c.input;
    EXPECT_EQ(a->text(), c.text);
    EXPECT_EQ(addressText(std::span<const uint8_t>(a->bytes.data(), a->is_v4 ? 4 : 16)), c.text);
  }
}

TEST(Address, RejectsMalformedText) {
  const char* cases[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "01.2.3.4",
      "1.2.3.256",
      "1..2.3",
      ".1.2.3",
      "1.2.3.",
      "1.2.3.4 ",
      " 1.2.3.4",
      "1.2.3.-4",
      "a.b.c.d",
      "1.2.3.4:80",
      "none",
      ":",
      ":::",
      "1:::2",
      "1::2::3",
      "12345::",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7::8",
      "fe80::1%eth0",
      "[::1]",
      "::ffff:01.2.3.4",
      "1:2:3:4:5:1.2.3.4",
      "1.2.3.4::",
      "::1.2.3",
      "1:",
      ":1",
      "g::1",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(parseCopy(c).has_value());
  }
}

TEST(Address, RawBytesOfOtherLengthsHaveNoText) {
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(addressText(five), "");
  EXPECT_EQ(addressText({}), "");
}

TEST(Address, EveryOctetValueInEveryPositionWrittenInDecimal) {
  for (int v = 0; v < 256; ++v) {
    for (int pos = 0; pos < 4; ++pos) {
      uint8_t raw[4] = {10, 200, 7, 99};
      raw[pos] = static_cast<uint8_t>(v);
      std::string expected;
      for (int i = 0; i < 4; ++i) {
        if (i) expected.push_back('.');
        expected += std::to_string(raw[i]);
      }
      SCOPED_TRACE(expected);
      EXPECT_EQ(addressText(raw), expected);
      uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      std::copy(raw, raw + 4, mapped + 12);
      EXPECT_EQ(addressText(mapped), expected);
    }
  }
}

TEST(Address, LongestTextFitsTheFixedBuffer) {
  std::array<uint8_t, 16> all{};
  all.fill(0xff);
  std::array<char, kMaxAddressText> out;
  ASSERT_EQ(formatAddress(all, out), kMaxAddressText);
  EXPECT_EQ(std::string(out.data(), out.size()), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

}  // namespace
}  // namespace doz::net
