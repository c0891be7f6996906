// Captured TCP segments on their way from a capture reader to the packet workers.
//
// Segments travel in batches, so the queue's lock and wake-ups are paid once per batch rather
// than once per packet. A batch's payloads lie one after the other in one byte store: the
// reader writes them, and the workers read them, as one sequential run of memory rather than
// as scattered buffers, so fewer cache lines and pages are touched and the processor's
// prefetching follows along. Batches (and their stores) are recycled, so a steady stream
// allocates nothing per packet.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "capture/frame_decoder.h"

namespace doz::capture {

inline constexpr size_t kPacketQueueCapacity = 1000;
inline constexpr size_t kBatchSize = 64;
// At most this many segments wait in the queue (the packet queue's capacity).
inline constexpr size_t kQueuedBatches = kPacketQueueCapacity / kBatchSize;
// The room first given to a batch's byte store: a full-size Ethernet payload per segment.
// A store grows past it when larger segments come (offloaded or jumbo frames) and keeps
// what it grew to.
inline constexpr size_t kBatchBytes = kBatchSize * 1500;

// One decoded TCP segment with its own copy of what the packet path needs. Its payload is
// kept in its batch's byte store, at payload_offset.
struct CapturedSegment {
  int64_t created_at = 0;
  uint64_t frame_number = 0;  // 1-based, among the frames the run has read
  uint8_t address_size = 0;   // 0, 4 or 16
  std::array<uint8_t, 16> ip_src{};
  std::array<uint8_t, 16> ip_dst{};
  uint16_t port_src = 0;
  uint16_t port_dst = 0;
  uint32_t seq = 0;
  uint8_t tcp_flags = 0;
  uint32_t payload_missing = 0;
  size_t payload_offset = 0;
  size_t payload_size = 0;

  // Copies the frame's fields here and appends its payload to `bytes`.
  void assign(const DecodedFrame& frame, int64_t time, uint64_t number,
              std::vector<uint8_t>& bytes) {
    created_at = time;
    frame_number = number;
    address_size = static_cast<uint8_t>(std::min<size_t>(frame.ip_src.size(), 16));
    std::memcpy(ip_src.data(), frame.ip_src.data(), address_size);
    std::memcpy(ip_dst.data(), frame.ip_dst.data(), address_size);
    port_src = frame.port_src;
    port_dst = frame.port_dst;
    seq = frame.seq;
    tcp_flags = frame.tcp_flags;
    payload_missing = frame.payload_missing;
    payload_offset = bytes.size();
    payload_size = frame.payload.size();
    bytes.insert(bytes.end(), frame.payload.begin(), frame.payload.end());
  }

  // The payload, in `bytes` (its batch's store).
  std::span<const uint8_t> payload(const std::vector<uint8_t>& bytes) const {
    return {bytes.data() + payload_offset, payload_size};
  }

  // The segment as a decoded frame, its payload in `bytes` (its batch's store).
  DecodedFrame view(const std::vector<uint8_t>& bytes) const {
    DecodedFrame frame;
    frame.ip_src = std::span<const uint8_t>(ip_src.data(), address_size);
    frame.ip_dst = std::span<const uint8_t>(ip_dst.data(), address_size);
    frame.has_tcp = true;
    frame.port_src = port_src;
    frame.port_dst = port_dst;
    frame.seq = seq;
    frame.tcp_flags = tcp_flags;
    frame.payload_missing = payload_missing;
    frame.payload = payload(bytes);
    return frame;
  }
};

struct SegmentBatch {
  std::vector<CapturedSegment> segments;  // the first `count` are filled
  size_t count = 0;
  std::vector<uint8_t> bytes;  // the payloads of the filled segments, in order

  void clear() {
    count = 0;
    bytes.clear();  // keeps its room
  }
};

}  // namespace doz::capture
