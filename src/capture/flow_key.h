// One direction of one TCP connection: its addresses and ports.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "capture/segment_batch.h"

namespace doz::capture {

struct FlowKey {
  std::array<uint8_t, 16> ip_src{};
  std::array<uint8_t, 16> ip_dst{};
  uint16_t port_src = 0;
  uint16_t port_dst = 0;
  uint8_t address_size = 0;  // 0, 4 or 16

  static FlowKey of(const CapturedSegment& segment) {
    // Only the address's own bytes: a recycled segment may hold more of an older one.
    FlowKey key;
    std::memcpy(key.ip_src.data(), segment.ip_src.data(), segment.address_size);
    std::memcpy(key.ip_dst.data(), segment.ip_dst.data(), segment.address_size);
    key.port_src = segment.port_src;
    key.port_dst = segment.port_dst;
    key.address_size = segment.address_size;
    return key;
  }
  static FlowKey of(const DecodedFrame& frame) {
    FlowKey key;
    key.address_size = static_cast<uint8_t>(std::min<size_t>(frame.ip_src.size(), 16));
    std::memcpy(key.ip_src.data(), frame.ip_src.data(), key.address_size);
    std::memcpy(key.ip_dst.data(), frame.ip_dst.data(), key.address_size);
    key.port_src = frame.port_src;
    key.port_dst = frame.port_dst;
    return key;
  }
  // The other direction of the same connection.
  FlowKey reversed() const {
    FlowKey key = *this;
    key.ip_src = ip_dst;
    key.ip_dst = ip_src;
    key.port_src = port_dst;
    key.port_dst = port_src;
    return key;
  }
  bool operator==(const FlowKey&) const = default;
};

namespace flow_hash {

inline uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

inline uint64_t endpoint(const std::array<uint8_t, 16>& address, uint16_t port) {
  uint64_t a;
  uint64_t b;
  std::memcpy(&a, address.data(), 8);
  std::memcpy(&b, address.data() + 8, 8);
  return mix(a ^ mix(b ^ port));
}

}  // namespace flow_hash

// A hash of one direction.
struct FlowKeyHash {
  size_t operator()(const FlowKey& key) const {
    return static_cast<size_t>(flow_hash::endpoint(key.ip_src, key.port_src) * 31 +
                               flow_hash::endpoint(key.ip_dst, key.port_dst));
  }
};

// A hash that both directions of a connection share, so that one worker reads both.
inline uint64_t connectionHash(const FlowKey& key) {
  return flow_hash::endpoint(key.ip_src, key.port_src) +
         flow_hash::endpoint(key.ip_dst, key.port_dst);
}

}  // namespace doz::capture
