#include "capture/frame_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/frames.h"
#include "net/address.h"

namespace doz::capture {
namespace {

using namespace doz::capture::test;

const Bytes kRequest = text("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
const Bytes kSeg = tcp(40000, 80, 123456789, kRequest);
const Bytes kSeg6 = tcp(40001, 8080, 42, kRequest);

struct Case {
  const char* name;
  uint32_t link;
  Bytes frame;
  std::string src;  // "" = no IP layer
  std::string dst;
  bool has_tcp;
  std::string payload;  // expected TCP payload
};

Bytes v4(const Bytes& segment) { return ipv4(kClient4, kServer4, 6, segment); }
Bytes v6(uint8_t next, const Bytes& rest) { return ipv6(kClient6, kServer6, next, rest); }

Bytes withTrailer(Bytes frame) {
  for (int i = 0; i < 6; ++i) frame.push_back(0xEE);
  return frame;
}

Bytes prismHeader(const Bytes& payload) {
  Bytes b{0x44, 0, 0, 0, 144, 0, 0, 0};  // msgcode, msglen 144 little-endian
  b.resize(144, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes pflogHeader(uint8_t af, const Bytes& payload) {
  Bytes b{61, af};  // header length 61, padded to 64
  b.resize(64, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes truncated(Bytes frame, size_t drop) {
  frame.resize(frame.size() - drop);
  return frame;
}

const std::string kReq(kRequest.begin(), kRequest.end());
const char* kC4 = "198.51.100.4";
const char* kS4 = "192.0.2.10";
const char* kC6 = "2001:db8::1";
const char* kS6 = "2001:db8::2";

std::vector<Case> cases() {
  Bytes qinq = ethernet(0x88A8, vlanTag(100, 0x8100, vlanTag(200, 0x0800, v4(kSeg))));
  Bytes offload = v4(kSeg);
  offload[2] = offload[3] = 0;  // total length left unset by segmentation offload
  Bytes too_short_total = v4(kSeg);
  too_short_total[2] = 0;
  too_short_total[3] = 12;
  Bytes ethernet_8023 = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
  Bytes snap = llcSnap(0x0800, v4(kSeg));
  ethernet_8023.push_back(static_cast<uint8_t>(snap.size() >> 8));
  ethernet_8023.push_back(static_cast<uint8_t>(snap.size()));
  ethernet_8023.insert(ethernet_8023.end(), snap.begin(), snap.end());
  Bytes pppoe = {0x11, 0x00, 0x00, 0x01};
  Bytes ppp_v4 = cat({Bytes{0x00, 0x21}, v4(kSeg)});
  put16(pppoe, static_cast<uint16_t>(ppp_v4.size()));
  pppoe = cat({pppoe, ppp_v4});
  Bytes protected80211 = ieee80211Data(0x0800, v4(kSeg));
  protected80211[1] |= 0x40;

  return {
      {"ethernet ipv4", link_type::kEthernet, ethernet(0x0800, v4(kSeg)), kC4, kS4, true, kReq},
      {"ethernet 802.1Q tag", link_type::kEthernet, ethernet(0x8100, vlanTag(7, 0x0800, v4(kSeg))),
       kC4, kS4, true, kReq},
      {"ethernet 802.1ad QinQ", link_type::kEthernet, qinq, kC4, kS4, true, kReq},
      {"ethernet trailer is not payload", link_type::kEthernet,
       withTrailer(ethernet(0x0800, v4(kSeg))), kC4, kS4, true, kReq},
      {"802.3 length with LLC/SNAP", link_type::kEthernet, ethernet_8023, kC4, kS4, true, kReq},
      {"PPPoE session", link_type::kEthernet, ethernet(0x8864, pppoe), kC4, kS4, true, kReq},
      {"MPLS label stack", link_type::kEthernet,
       ethernet(0x8847, cat({Bytes{0, 0x10, 0x00, 64}, Bytes{0, 0x20, 0x01, 64}, v4(kSeg)})), kC4,
       kS4, true, kReq},
      {"ipv4 and tcp options", link_type::kEthernet,
       ethernet(0x0800, ipv4(kClient4, kServer4, 6, tcp(40000, 80, 123456789, kRequest, 3), 0, 2)),
       kC4, kS4, true, kReq},
      {"ipv4 first fragment yields no tcp", link_type::kEthernet,
       ethernet(0x0800, ipv4(kClient4, kServer4, 6, kSeg, 0x2000)), kC4, kS4, false, ""},
      {"ipv4 later fragment yields no tcp", link_type::kEthernet,
       ethernet(0x0800, ipv4(kClient4, kServer4, 6, kSeg, 0x0010)), kC4, kS4, false, ""},
      {"ipv4 don't-fragment flag is not a fragment", link_type::kEthernet,
       ethernet(0x0800, ipv4(kClient4, kServer4, 6, kSeg, 0x4000)), kC4, kS4, true, kReq},
      {"ipv4 total length 0 runs to the end", link_type::kRaw, offload, kC4, kS4, true, kReq},
      {"ipv4 total length below header is dropped", link_type::kRaw, too_short_total, "", "", false,
       ""},
      {"ipv6 through hop-by-hop, routing and atomic fragment", link_type::kEthernet,
       ethernet(0x86DD, v6(0, ext8(43, ext8(44, fragment6(6, 0, false, kSeg6))))), kC6, kS6, true,
       kReq},
      {"ipv6 non-first fragment yields no tcp", link_type::kEthernet,
       ethernet(0x86DD, v6(44, fragment6(6, 185, false, kSeg6))), kC6, kS6, false, ""},
      {"ipv6 first of several fragments yields no tcp", link_type::kEthernet,
       ethernet(0x86DD, v6(44, fragment6(6, 0, true, kSeg6))), kC6, kS6, false, ""},
      {"ipv6 trailer cut by payload length", link_type::kEthernet,
       withTrailer(ethernet(0x86DD, v6(6, kSeg6))), kC6, kS6, true, kReq},
      {"ipv4 inside ipv6 reports the ipv4 addresses", link_type::kRaw, v6(4, v4(kSeg)), kC4, kS4,
       true, kReq},
      {"tcp without data", link_type::kEthernet,
       ethernet(0x0800, v4(tcp(40000, 80, 123456789, {}))), kC4, kS4, true, ""},
      {"truncated tcp header", link_type::kEthernet,
       truncated(ethernet(0x0800, v4(kSeg)), kRequest.size() + 8), kC4, kS4, false, ""},
      {"truncated payload is what was captured", link_type::kEthernet,
       truncated(ethernet(0x0800, v4(kSeg)), 4), kC4, kS4, true, kReq.substr(0, kReq.size() - 4)},
      {"truncated ethernet header", link_type::kEthernet, Bytes{1, 2, 3}, "", "", false, ""},
      {"truncated ipv6 header", link_type::kEthernet, truncated(ethernet(0x86DD, v6(6, {})), 1), "",
       "", false, ""},
      {"linux cooked capture", link_type::kLinuxSLL, linuxSLL(0x0800, v4(kSeg)), kC4, kS4, true,
       kReq},
      {"linux cooked capture ipv6", link_type::kLinuxSLL, linuxSLL(0x86DD, v6(6, kSeg6)), kC6, kS6,
       true, kReq},
      {"raw ipv6", link_type::kRaw, v6(6, kSeg6), kC6, kS6, true, kReq},
      {"raw ip as libpcap reports it on Linux", link_type::kRawDLT, v4(kSeg), kC4, kS4, true, kReq},
      {"bsd null loopback, little-endian AF_INET", link_type::kNull,
       cat({Bytes{2, 0, 0, 0}, v4(kSeg)}), kC4, kS4, true, kReq},
      {"bsd null loopback, big-endian AF_INET6 (FreeBSD)", link_type::kNull,
       cat({Bytes{0, 0, 0, 28}, v6(6, kSeg6)}), kC6, kS6, true, kReq},
      {"openbsd loopback AF_INET6", link_type::kLoop, cat({Bytes{0, 0, 0, 24}, v6(6, kSeg6)}), kC6,
       kS6, true, kReq},
      {"ppp with address and control", link_type::kPPP,
       cat({Bytes{0xFF, 0x03, 0x00, 0x21}, v4(kSeg)}), kC4, kS4, true, kReq},
      {"ppp with compressed protocol", link_type::kPPP, cat({Bytes{0x57}, v6(6, kSeg6)}), kC6, kS6,
       true, kReq},
      {"fddi", link_type::kFDDI, cat({Bytes(13, 0x50), llcSnap(0x0800, v4(kSeg))}), kC4, kS4, true,
       kReq},
      {"802.11 data", link_type::kIEEE80211, ieee80211Data(0x0800, v4(kSeg)), kC4, kS4, true, kReq},
      {"802.11 protected data is not decoded", link_type::kIEEE80211, protected80211, "", "", false,
       ""},
      {"radiotap and 802.11 QoS data", link_type::kRadiotap,
       radiotap(ieee80211Data(0x86DD, v6(6, kSeg6), true)), kC6, kS6, true, kReq},
      {"prism and 802.11", link_type::kPrism, prismHeader(ieee80211Data(0x0800, v4(kSeg))), kC4,
       kS4, true, kReq},
      {"pflog ipv4", link_type::kPFLog, pflogHeader(2, v4(kSeg)), kC4, kS4, true, kReq},
      {"usb carries no ip", link_type::kUSB, ethernet(0x0800, v4(kSeg)), "", "", false, ""},
      {"unknown link type", 276, linuxSLL(0x0800, v4(kSeg)), "", "", false, ""},
  };
}

TEST(FrameDecoder, EachLinkTypeAndLayerRule) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy, so AddressSanitizer sees any over-read.
    std::vector<uint8_t> frame(c.frame);
    const DecodedFrame d = decodeFrame(c.link, frame);
    EXPECT_EQ(net::addressText(d.ip_src), c.src);
    EXPECT_EQ(net::addressText(d.ip_dst), c.dst);
    EXPECT_EQ(d.has_tcp, c.has_tcp);
    EXPECT_EQ(std::string(d.payload.begin(), d.payload.end()), c.payload);
    if (c.has_tcp) {
      EXPECT_TRUE(d.port_dst == 80 || d.port_dst == 8080);
      EXPECT_TRUE(d.seq == 123456789 || d.seq == 42);
    }
  }
}

TEST(FrameDecoder, TcpFieldsAreReadInNetworkOrder) {
  Bytes frame = ethernet(0x0800, v4(tcp(0xABCD, 443, 0xDEADBEEF, kRequest)));
  const DecodedFrame d = decodeFrame(link_type::kEthernet, frame);
  ASSERT_TRUE(d.has_tcp);
  EXPECT_EQ(d.port_src, 0xABCD);
  EXPECT_EQ(d.port_dst, 443);
  EXPECT_EQ(d.seq, 0xDEADBEEFu);
}

TEST(FrameDecoder, EveryPrefixOfAFrameIsSafe) {
  // Each cut of a deeply nested frame is decoded from an exact-size copy.
  const Bytes full = ethernet(
      0x88A8,
      vlanTag(1, 0x8100,
              vlanTag(2, 0x86DD, v6(0, ext8(43, ext8(44, fragment6(6, 0, false, kSeg6)))))));
  for (size_t n = 0; n <= full.size(); ++n) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const DecodedFrame d = decodeFrame(link_type::kEthernet, cut);
    EXPECT_LE(d.payload.size(), kRequest.size());
  }
}

}  // namespace
}  // namespace doz::capture
