// Builders of captured frames for the capture tests: each returns the bytes of one layer
// with the given payload behind it. Checksums are left zero (nothing here checks them).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace doz::capture::test {

using Bytes = std::vector<uint8_t>;
using IPv4 = std::array<uint8_t, 4>;
using IPv6 = std::array<uint8_t, 16>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// A TCP header (with `option_words` 4-byte NOP-padded option words) and the payload.
inline Bytes tcp(uint16_t sport, uint16_t dport, uint32_t seq, const Bytes& payload,
                 int option_words = 0) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put32(b, seq);
  put32(b, 0);  // ack
  b.push_back(static_cast<uint8_t>((5 + option_words) << 4));
  b.push_back(0x18);                                             // PSH ACK
  put16(b, 65535);                                               // window
  put32(b, 0);                                                   // checksum, urgent
  for (int i = 0; i < option_words * 4; ++i) b.push_back(0x01);  // NOP
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// An IPv4 header; `fragment` is the flags+offset word (0x2000 = more fragments).
inline Bytes ipv4(IPv4 src, IPv4 dst, uint8_t protocol, const Bytes& payload, uint16_t fragment = 0,
                  int option_words = 0) {
  Bytes b;
  b.push_back(static_cast<uint8_t>(0x40 | (5 + option_words)));
  b.push_back(0);
  put16(b, static_cast<uint16_t>(20 + option_words * 4 + payload.size()));
  put16(b, 1);  // id
  put16(b, fragment);
  b.push_back(64);
  b.push_back(protocol);
  put16(b, 0);
  b.insert(b.end(), src.begin(), src.end());
  b.insert(b.end(), dst.begin(), dst.end());
  for (int i = 0; i < option_words * 4; ++i) b.push_back(0x01);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes ipv6(IPv6 src, IPv6 dst, uint8_t next, const Bytes& payload) {
  Bytes b{0x60, 0, 0, 0};
  put16(b, static_cast<uint16_t>(payload.size()));
  b.push_back(next);
  b.push_back(64);
  b.insert(b.end(), src.begin(), src.end());
  b.insert(b.end(), dst.begin(), dst.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A generic IPv6 extension header of 8 bytes (hop-by-hop, routing, destination options).
inline Bytes ext8(uint8_t next, const Bytes& rest) {
  Bytes b{next, 0, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// An IPv6 fragment header; offset in 8-byte units.
inline Bytes fragment6(uint8_t next, uint16_t offset, bool more, const Bytes& rest) {
  Bytes b{next, 0};
  put16(b, static_cast<uint16_t>(offset << 3 | (more ? 1 : 0)));
  put32(b, 0x12345678);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

inline Bytes ethernet(uint16_t type, const Bytes& payload) {
  Bytes b{0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
  put16(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// An 802.1Q/802.1ad tag: TPID is given by the enclosing layer, this is TCI + inner type.
inline Bytes vlanTag(uint16_t vid, uint16_t inner_type, const Bytes& payload) {
  Bytes b;
  put16(b, vid);
  put16(b, inner_type);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// 802.2 LLC + SNAP carrying an EtherType.
inline Bytes llcSnap(uint16_t type, const Bytes& payload) {
  Bytes b{0xAA, 0xAA, 0x03, 0, 0, 0};
  put16(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Linux cooked capture v1 header.
inline Bytes linuxSLL(uint16_t protocol, const Bytes& payload) {
  Bytes b{0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
  put16(b, protocol);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// An 802.11 data frame header (no QoS, from the DS) followed by LLC/SNAP.
inline Bytes ieee80211Data(uint16_t type, const Bytes& payload, bool qos = false) {
  Bytes b{static_cast<uint8_t>(qos ? 0x88 : 0x08), 0x02, 0, 0};
  for (int i = 0; i < 18; ++i) b.push_back(static_cast<uint8_t>(i));
  put16(b, 0);  // sequence control
  if (qos) put16(b, 0);
  Bytes body = llcSnap(type, payload);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

inline Bytes radiotap(const Bytes& payload) {
  Bytes b{0, 0, 12, 0, 0x04, 0, 0, 0, 0x02, 0, 0, 0};  // length 12, present: rate
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline const IPv4 kClient4{198, 51, 100, 4};
inline const IPv4 kServer4{192, 0, 2, 10};
inline const IPv6 kClient6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline const IPv6 kServer6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// A classic little-endian pcap file (microsecond stamps, Ethernet) of `frames`: frame i
// (from 1) is stamped 1,700,000,000 s plus i microseconds.
inline std::string pcapFile(const std::vector<Bytes>& frames) {
  std::string out;
  auto put32le = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  put32le(0xa1b2c3d4);
  put32le(2 | 4 << 16);  // version 2.4
  put32le(0);            // zone
  put32le(0);            // accuracy
  put32le(65535);        // snapshot length
  put32le(1);            // Ethernet
  uint32_t n = 0;
  for (const Bytes& frame : frames) {
    ++n;
    put32le(1'700'000'000 + n / 1'000'000);
    put32le(n % 1'000'000);
    put32le(static_cast<uint32_t>(frame.size()));
    put32le(static_cast<uint32_t>(frame.size()));
    out.append(frame.begin(), frame.end());
  }
  return out;
}

}  // namespace doz::capture::test
