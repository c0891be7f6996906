// Decoding of captured frames down to the TCP payload, zero-copy over the captured bytes.
//
// The decoder is a contract over the caller's buffer: every view in DecodedFrame points into
// `frame`, nothing is allocated, every byte is bounds-checked, and a frame that cannot be
// decoded (unknown link type, truncated or malformed header, IP fragment, encrypted 802.11
// body) simply yields fewer layers. It never fails and never throws.
#pragma once

#include <cstdint>
#include <span>

namespace doz::capture {

// Link-layer types with a decoder, by the number the capture handle reports.
namespace link_type {
inline constexpr uint32_t kNull = 0;         // BSD loopback: 4-byte family, host order
inline constexpr uint32_t kEthernet = 1;     // Ethernet II / 802.3, any 802.1Q/802.1ad tags
inline constexpr uint32_t kPPP = 9;          // PPP, with or without address/control bytes
inline constexpr uint32_t kFDDI = 10;        // FDDI + 802.2 LLC/SNAP
inline constexpr uint32_t kRawDLT = 12;      // raw IP as libpcap reports it on Linux
inline constexpr uint32_t kRaw = 101;        // raw IP (savefile link type)
inline constexpr uint32_t kIEEE80211 = 105;  // 802.11 without a radio header
inline constexpr uint32_t kLoop = 108;       // OpenBSD loopback: 4-byte family, network order
inline constexpr uint32_t kLinuxSLL = 113;   // Linux cooked capture (v1), e.g. interface "any"
inline constexpr uint32_t kPFLog = 117;      // pf log header, then IP
inline constexpr uint32_t kPrism = 119;      // Prism (or AVS) header, then 802.11
inline constexpr uint32_t kRadiotap = 127;   // radiotap header, then 802.11
inline constexpr uint32_t kUSB = 220;        // USB with Linux header: carries no IP
}  // namespace link_type

namespace tcp_flag {
inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
}  // namespace tcp_flag

// What one frame yields. Views point into the decoded frame.
struct DecodedFrame {
  // Addresses of the first (outermost) IPv4 layer, else of the first IPv6 layer: 4 or 16
  // bytes each; both empty when the frame has no decodable IP layer.
  std::span<const uint8_t> ip_src;
  std::span<const uint8_t> ip_dst;
  // Set when a TCP header was decoded; the fields below are valid only then.
  bool has_tcp = false;
  uint16_t port_src = 0;
  uint16_t port_dst = 0;
  uint32_t seq = 0;       // as written in the header
  uint8_t tcp_flags = 0;  // the header's flag bits (tcp_flag::kFin, ...)
  // Payload bytes the outermost IP header counts beyond the captured bytes: what the
  // snapshot length cut off.
  uint32_t payload_missing = 0;
  // Every byte after the TCP header (options included in the header) up to the end of the
  // IP payload or of the captured bytes, whichever comes first. Empty when the segment
  // carries no data.
  std::span<const uint8_t> payload;
};

/*
 * The frame grammar followed (all multi-byte numbers big-endian unless noted):
 *
 *  null/loop  = family:4 (null: host order, either accepted; loop: network order)  ip
 *               family 2 = IPv4; 10, 24, 28, 30 = IPv6
 *  ethernet   = dst:6 src:6 ( type:2 >= 0x0600  l3(type)  |  length:2 <= 1500  llc )
 *  l3(type)   = 0x0800 ipv4 | 0x86DD ipv6
 *             | (0x8100 | 0x88A8 | 0x9100) tci:2 type:2 l3(type)      ; any number of tags
 *             | 0x8864 pppoe-head:6 ppp-protocol                      ; PPPoE session
 *             | (0x8847 | 0x8848) *label:4 ip                         ; MPLS, to bottom of stack
 *  llc        = dsap:1 ssap:1 control:1|2 [ 0xAA 0xAA -> oui:3 type:2 l3(type) ]
 *  ppp        = [0xFF 0x03] ppp-protocol ; protocol 1 byte when odd (field compression)
 *  ppp-protocol = 0x0021 ipv4 | 0x0057 ipv6
 *  fddi       = fc:1 dst:6 src:6 llc
 *  raw        = ip                        ; version nibble picks IPv4 or IPv6
 *  sll        = type:2 hatype:2 halen:2 addr:8 protocol:2 ( protocol 4 -> llc | l3(protocol) )
 *  pflog      = length:1 af:1 ... padded to a multiple of 4 bytes, then ip by af
 *  radiotap   = version:1(=0) pad:1 length:2 (little-endian) ... 802.11
 *  prism      = AVS (magic 0x8021100x, length:4 at offset 4) or Prism (length:4 LE at 4)
 *  802.11     = data frame, not protected: header 24 (+6 with both DS bits, +2 QoS, +4 HT
 *               control with QoS and the order bit) llc
 *  ipv4       = version 4, IHL >= 5 words; cut to its total length (0 = to the end, as
 *               segmentation offload leaves it); a fragment (MF set or offset != 0) ends
 *               decoding; protocol 6 tcp | 4 ipv4 | 41 ipv6
 *  ipv6       = version 6, 40 bytes; cut to 40 + payload length (0 = to the end); extension
 *               headers 0, 43, 60, 135, 139, 140 ((len+1)*8), 51 AH ((len+2)*4), 44 fragment
 *               (8; a non-first or non-last fragment ends decoding); then 6 | 4 | 41
 *  tcp        = header of data-offset*4 >= 20 bytes, then payload
 *
 * IP-in-IP nesting is followed a few levels deep at most.
 */
DecodedFrame decodeFrame(uint32_t link_type, std::span<const uint8_t> frame);

}  // namespace doz::capture
