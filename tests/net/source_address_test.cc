#include "net/source_address.h"

#include <gtest/gtest.h>

namespace doz::net {
namespace {

struct Case {
  const char* name;
  bool use_forwarded;
  const char* x_forwarded_for;
  const char* x_real_ip;
  const char* expected;  // the source after attribution; the extractor's source is ip_src
};

TEST(SourceAddress, ForwardedAndRealIPHeadersPickTheClient) {
  constexpr const char* kIpSrc = "192.0.2.10";
  const Case cases[] = {
      {"rightmost public item of a list wins", true, "203.0.113.7, 10.0.0.1", "", "203.0.113.7"},
      {"list walk goes right to left", true, "198.51.100.1, 203.0.113.7", "", "203.0.113.7"},
      {"list of private items keeps the source", true, "10.0.0.1, 192.168.1.1", "", kIpSrc},
      {"leading empty item never reached", true, ",203.0.113.7", "", "203.0.113.7"},
      {"non-address items in a list passed over", true, "203.0.113.7, none, 1.2.3.4:80", "",
       "203.0.113.7"},
      {"list item is trimmed", true, "10.0.0.1,\t203.0.113.7 ", "", "203.0.113.7"},
      {"loopback counts as public", true, "127.0.0.1", "", "127.0.0.1"},
      {"mapped private single value keeps source", true, "::ffff:10.1.2.3", "", kIpSrc},
      {"unique-local private", true, "fd12::1", "", kIpSrc},
      {"fc00 half is public", true, "fc00::1", "", "fc00::1"},
      {"single non-address value taken as is", true, "none", "", "none"},
      {"address with port taken as is", true, "203.0.113.7:8080", "", "203.0.113.7:8080"},
      {"single value keeps its blanks", true, " 203.0.113.7 ", "", " 203.0.113.7 "},
      {"private single value with blanks keeps source", true, " 10.0.0.1 ", "", kIpSrc},
      {"forwarded ignored when switched off", false, "203.0.113.7", "", kIpSrc},
      {"real ip replaces the packet source", false, "203.0.113.7", "198.51.100.9", "198.51.100.9"},
      {"real ip replaces after private forwarded list", true, "10.0.0.1, 10.0.0.2", "198.51.100.9",
       "198.51.100.9"},
      {"real ip does not override forwarded choice", true, "203.0.113.7", "198.51.100.9",
       "203.0.113.7"},
      {"unicode no-break space trimmed", true,
       "10.0.0.1,\xc2\xa0"
       "203.0.113.7\xe3\x80\x80",
       "", "203.0.113.7"},
  };
  const IP ip = IP::NewIP();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source = kIpSrc;
    attributeSource(ip, c.use_forwarded, {kIpSrc, c.x_forwarded_for, c.x_real_ip}, source);
    EXPECT_EQ(source, c.expected);
  }
}

TEST(SourceAddress, RealIPOnlyWhenSourceStillEqualsPacketSource) {
  const IP ip = IP::NewIP();
  std::string source = "10.9.9.9";  // e.g. an AJP13 remote address
  attributeSource(ip, false, {"192.0.2.10", "", "198.51.100.9"}, source);
  EXPECT_EQ(source, "10.9.9.9");
}

}  // namespace
}  // namespace doz::net
