// One direction of an AJP13 connection read as a stream of packets.
//
// Every AJP13 packet says its own length: 0x12 0x34 (web server to container) or "AB"
// (container to web server), then two bytes of data length. The stream is fed its bytes in
// order and reads packet after packet by those lengths:
//  - a Forward Request (type 2) is put together whole, however many runs it spans, and
//    handed over; it is read where it lies when one run holds all of it;
//  - the request body packets that follow a Forward Request with a Content-Length or a
//    chunked body (each: a chunk length, then that many bytes) are skipped, up to the
//    announced length or an empty packet; a packet that is not shaped like a body packet
//    ends the body (the web server sends no more of a body the container did not ask for);
//  - every other packet (replies, pings, shutdown) is skipped by its length.
// A stream seen from its start whose first bytes are no AJP13 packet is left alone. One that
// lost its place (a gap inside a packet's header or a Forward Request, or bytes that begin no
// packet) is picked up again at the first run that begins with a packet header; a body may
// still be running there, so a first packet shaped like a body packet is skipped as one. A
// Forward Request longer than the bound is skipped by its length, and the stream reads on.
// A Forward Request with a hole never reaches the handler.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "capture/request_stream.h"

namespace doz::capture {

class AjpStream {
 public:
  // `from_start`: the stream's first byte is the connection's first (its SYN was seen).
  AjpStream(bool from_start, size_t max_head) : max_head_(max_head) {
    state_ = from_start ? State::First : State::Seek;
  }

  // As RequestStream::feed; the heads handed over are whole packets (from the magic on).
  void feed(std::span<const uint8_t> bytes, uint32_t seq, int64_t time, uint64_t frame,
            bool run_start, RequestHeads& heads);
  // `length` bytes at the current place will never come: inside a skipped packet they only
  // shorten what is left to skip; anywhere else the stream loses its place.
  void gap(uint64_t length);

  size_t headBytes() const { return head_.capacity(); }
  // Whether an unfinished Forward Request has bytes.
  bool inHead() const { return state_ == State::Forward && !head_.empty(); }
  // Whether the next byte belongs to the body of a request that was handed over.
  bool inBody() const { return state_ == State::Skip && skipping_body_; }
  bool ignored() const { return state_ == State::Ignored; }
  // Gives up the unfinished Forward Request (its memory too); the rest of it is skipped.
  void dropHead();

 private:
  enum class State : uint8_t {
    First,    // the stream's first bytes: a packet, or the stream is left alone
    Seek,     // waiting for a run that begins with a packet header
    Header,   // reading a packet's magic, length and first data bytes
    Forward,  // putting a Forward Request together
    Skip,     // skipping `left_` bytes of a packet
    Ignored,  // left alone to its end
  };

  // Reads from `at` in state Header; returns where it stopped.
  size_t readHeader(std::span<const uint8_t> bytes, size_t at, uint32_t seq, int64_t time,
                    uint64_t frame, RequestHeads& heads);
  // The packet whose header is in prefix_ goes on at `at` in `bytes`: decides what it is.
  size_t decide(std::span<const uint8_t> bytes, size_t at, RequestHeads& heads);
  // Hands over the whole Forward Request `packet`.
  void handOver(std::span<const uint8_t> packet, RequestHeads& heads);
  void skip(uint64_t left, bool body);
  void afterPacket() {
    state_ = State::Header;
    prefix_size_ = 0;
  }
  void lose();

  const size_t max_head_;
  State state_;
  bool first_packet_ = false;  // a stream from its start, before its first whole header
  // The packet's magic, data length and up to two data bytes (a body packet's chunk length).
  std::array<uint8_t, 6> prefix_{};
  uint8_t prefix_size_ = 0;
  uint16_t length_ = 0;          // the packet's data length
  size_t packet_at_ = 0;         // where the packet began in the run read now
  bool packet_in_run_ = false;   // ... when it began in that run
  uint64_t left_ = 0;            // bytes of the skipped packet still to come
  bool skipping_body_ = false;   // the skipped packet is a request body's
  bool body_open_ = false;       // body packets may come (after a Forward Request with a body)
  bool body_chunked_ = false;    // ... up to an empty one (else up to body_left_ bytes)
  bool body_of_record_ = false;  // ... of a Forward Request that was handed over
  uint64_t body_left_ = 0;
  std::vector<uint8_t> head_;  // the unfinished Forward Request, when it spans runs
  uint32_t head_seq_ = 0;
  int64_t head_time_ = 0;
  uint64_t head_frame_ = 0;
};

}  // namespace doz::capture
