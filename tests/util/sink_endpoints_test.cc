#include "util/sink_endpoints.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace doz::util {
namespace {

using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;

constexpr V4 kLoopback4{127, 0, 0, 1};
constexpr V6 kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr V6 kMapped4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr V4 kOther4{127, 0, 0, 2};

TEST(SinkEndpoints, TargetsOfEveryFormAddTheirHostAndPort) {
  const struct {
    const char* target;
    const char* default_port;
    bool v4;  // 127.0.0.1 and the port below are in
    bool v6;  // ::1 and the port below are in
    uint16_t port;
  } cases[] = {
      {"nats://u:p@127.0.0.1:4333", "4222", true, false, 4333},
      {"127.0.0.1", "4222", true, false, 4222},
      {"tls://127.0.0.1:4334/", "4222", true, false, 4334},
      {"dns:///127.0.0.1:50051", "443", true, false, 50051},
      {"ipv4:127.0.0.1:50052", "443", true, false, 50052},
      {"https://key@[::1]/1.1/log", "443", false, true, 443},
      {"[::1]:8443", "443", false, true, 8443},
      {"nats://127.0.0.1:notaport", "4222", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    SinkEndpoints endpoints;
    endpoints.addTarget(c.target, c.default_port);
    EXPECT_EQ(endpoints.size(), (c.v4 ? 1u : 0u) + (c.v6 ? 1u : 0u));
    EXPECT_EQ(endpoints.contains(kLoopback4, c.port), c.v4);
    EXPECT_EQ(endpoints.contains(kMapped4, c.port), c.v4) << "an IPv4-mapped address is the same";
    EXPECT_EQ(endpoints.contains(kLoopback6, c.port), c.v6);
    EXPECT_FALSE(endpoints.contains(kLoopback4, static_cast<uint16_t>(c.port + 1)));
  }
}

TEST(SinkEndpoints, ASegmentEitherWayOfAnEndpointIsInvolved) {
  SinkEndpoints endpoints;
  EXPECT_FALSE(endpoints.involves(kLoopback4, 50000, kLoopback4, 4222));
  ASSERT_TRUE(endpoints.add(kMapped4, 4222));
  ASSERT_TRUE(endpoints.add(kLoopback4, 4222)) << "already there";
  EXPECT_EQ(endpoints.size(), 1u);
  EXPECT_TRUE(endpoints.involves(kLoopback4, 50000, kLoopback4, 4222));  // client to server
  EXPECT_TRUE(endpoints.involves(kLoopback4, 4222, kLoopback4, 50000));  // server to client
  EXPECT_FALSE(endpoints.involves(kLoopback4, 50000, kLoopback4, 80));
  EXPECT_FALSE(endpoints.involves(kOther4, 50000, kOther4, 4222)) << "another address";
  EXPECT_FALSE(endpoints.add(std::array<uint8_t, 5>{}, 1)) << "no such address size";
}

TEST(SinkEndpoints, KeepsAtMostItsCapacity) {
  SinkEndpoints endpoints;
  for (size_t i = 0; i < SinkEndpoints::kCapacity; ++i) {
    ASSERT_TRUE(endpoints.add(kLoopback4, static_cast<uint16_t>(1000 + i)));
  }
  EXPECT_FALSE(endpoints.add(kLoopback4, 9));
  EXPECT_FALSE(endpoints.contains(kLoopback4, 9));
  EXPECT_TRUE(endpoints.contains(kLoopback4, 1000 + SinkEndpoints::kCapacity - 1));
}

}  // namespace
}  // namespace doz::util
