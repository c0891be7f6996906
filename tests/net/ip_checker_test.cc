#include "net/ip_checker.h"

#include <gtest/gtest.h>

namespace doz::net {
namespace {

TEST(IPChecker, NetworksAreTheFourPrivateRangesInOrder) {
  const IP ip = IP::NewIP();
  ASSERT_EQ(ip.private_networks().size(), 4u);
  const char* texts[] = {"10.0.0.0", "172.16.0.0", "192.168.0.0", "fd00::"};
  const int bits[] = {8, 12, 16, 8};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ip.private_networks()[i].address.text(), texts[i]);
    EXPECT_EQ(ip.private_networks()[i].prefix_bits, bits[i]);
  }
}

TEST(IPChecker, OnlyTheTableRangesArePrivate) {
  struct Case {
    const char* address;
    bool is_private;
  };
  const Case cases[] = {
      {"10.0.0.0", true},        {"10.255.255.255", true},
      {"9.255.255.255", false},  {"11.0.0.0", false},
      {"172.16.0.1", true},      {"172.31.255.255", true},
      {"172.15.255.255", false}, {"172.32.0.0", false},
      {"192.168.1.1", true},     {"192.169.0.1", false},
      {"127.0.0.1", false},      {"169.254.1.1", false},
      {"100.64.0.1", false},     {"203.0.113.7", false},
      {"::ffff:10.1.2.3", true}, {"::ffff:192.168.0.1", true},
      {"::ffff:8.8.8.8", false}, {"fd12::1", true},
      {"fdff:ffff::", true},     {"fc00::1", false},
      {"fe80::1", false},        {"::1", false},
      {"::a01:203", false},      {"2001:db8::1", false},
      {"none", false},           {"", false},
      {"10.0.0.1:80", false},    {" 10.0.0.1", false},
  };
  const IP ip = IP::NewIP();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ip.IsPrivate(c.address), c.is_private);
  }
}

TEST(IPChecker, NetworkParsingClearsHostBitsAndRejectsBadPrefixes) {
  const std::optional<Network> n = parseNetwork("192.168.77.1/16");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->address.text(), "192.168.0.0");
  EXPECT_TRUE(n->contains(*parseAddress("192.168.200.3")));
  for (const char* bad :
       {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "::/129", "x/8", "10.0.0.0/-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseNetwork(bad).has_value());
  }
  const std::optional<Network> all4 = parseNetwork("0.0.0.0/0");
  ASSERT_TRUE(all4.has_value());
  EXPECT_TRUE(all4->contains(*parseAddress("::ffff:1.2.3.4")));
  EXPECT_FALSE(all4->contains(*parseAddress("::1")));
}

}  // namespace
}  // namespace doz::net
