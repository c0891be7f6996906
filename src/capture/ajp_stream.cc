#include "capture/ajp_stream.h"

#include <algorithm>

#include "protocol/ajp13/ajp13.h"

namespace doz::capture {
namespace {

// Magic, then the data length.
constexpr size_t kHeaderSize = 4;

// Whether two bytes are a packet's magic: 0x12 0x34 from the web server, "AB" from the
// container.
bool isMagic(uint8_t first, uint8_t second) {
  return (first == 0x12 && second == 0x34) || (first == 'A' && second == 'B');
}

uint16_t bigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

void AjpStream::feed(std::span<const uint8_t> bytes, uint32_t seq, int64_t time, uint64_t frame,
                     bool run_start, RequestHeads& heads) {
  const size_t n = bytes.size();
  size_t at = 0;
  packet_in_run_ = false;
  while (at < n) {
    switch (state_) {
      case State::Ignored:
        return;
      case State::Seek:
        if (at != 0 || !run_start || n < 2 || !isMagic(bytes[0], bytes[1])) return;
        // A body may be running here: a first packet shaped like a body packet is one.
        body_open_ = true;
        body_chunked_ = true;
        body_of_record_ = false;
        afterPacket();
        break;
      case State::First:
        first_packet_ = true;
        afterPacket();
        break;
      case State::Header:
        at = readHeader(bytes, at, seq, time, frame, heads);
        break;
      case State::Forward: {
        const size_t take = std::min(kHeaderSize + length_ - head_.size(), n - at);
        head_.insert(head_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
        if (head_.size() == kHeaderSize + length_) {
          handOver(head_, heads);
          std::vector<uint8_t>().swap(head_);
        }
        break;
      }
      case State::Skip: {
        const uint64_t take = std::min<uint64_t>(left_, n - at);
        at += static_cast<size_t>(take);
        left_ -= take;
        if (left_ == 0) afterPacket();
        break;
      }
    }
  }
}

size_t AjpStream::readHeader(std::span<const uint8_t> bytes, size_t at, uint32_t seq, int64_t time,
                             uint64_t frame, RequestHeads& heads) {
  const size_t n = bytes.size();
  if (prefix_size_ == 0) {
    head_seq_ = seq + static_cast<uint32_t>(at);
    head_time_ = time;
    head_frame_ = frame;
    packet_at_ = at;
    packet_in_run_ = true;
  }
  while (at < n && prefix_size_ < kHeaderSize) {
    prefix_[prefix_size_++] = bytes[at++];
    if (prefix_size_ == 2 && !isMagic(prefix_[0], prefix_[1])) {
      if (first_packet_) {
        state_ = State::Ignored;
      } else {
        lose();
      }
      return n;
    }
  }
  if (prefix_size_ < kHeaderSize) return at;
  first_packet_ = false;
  length_ = bigEndian16(&prefix_[2]);
  // As many data bytes as tell what the packet is: its type, or a body packet's chunk length.
  const size_t wanted = kHeaderSize + std::min<size_t>(length_, 2);
  while (at < n && prefix_size_ < wanted) prefix_[prefix_size_++] = bytes[at++];
  if (prefix_size_ < wanted) return at;
  return decide(bytes, at, heads);
}

size_t AjpStream::decide(std::span<const uint8_t> bytes, size_t at, RequestHeads& heads) {
  const uint64_t rest = length_ - (prefix_size_ - kHeaderSize);
  if (prefix_[0] == 'A') {  // the container's
    skip(rest, false);
    return at;
  }
  if (length_ == 0) {  // an empty packet ends a body
    body_open_ = false;
    afterPacket();
    return at;
  }
  if (body_open_) {
    if (length_ >= 2 && bigEndian16(&prefix_[4]) == length_ - 2) {
      const uint64_t chunk = length_ - 2u;
      if (chunk == 0) {
        body_open_ = false;
      } else if (!body_chunked_) {
        body_left_ -= std::min(body_left_, chunk);
        body_open_ = body_left_ > 0;
      }
      skip(rest, body_of_record_);
      return at;
    }
    body_open_ = false;  // the rest of the body was never asked for
  }
  if (prefix_[4] != ajp13::kForwardRequest) {
    skip(rest, false);
    return at;
  }
  const size_t size = kHeaderSize + length_;
  if (size > max_head_) {
    heads.onHeadTooLarge();
    skip(rest, false);
    return at;
  }
  state_ = State::Forward;
  if (packet_in_run_ && bytes.size() - packet_at_ >= size) {
    handOver(bytes.subspan(packet_at_, size), heads);
    return packet_at_ + size;
  }
  head_.assign(prefix_.begin(), prefix_.begin() + prefix_size_);
  return at;
}

void AjpStream::handOver(std::span<const uint8_t> packet, RequestHeads& heads) {
  const HeadRead read = heads.readHead(packet, head_seq_, head_time_, head_frame_);
  afterPacket();
  if (read.outcome == HeadRead::Outcome::Record) {
    body_chunked_ = read.framing.chunked;
    body_left_ = read.framing.length;
    body_open_ = body_chunked_ || body_left_ > 0;
    body_of_record_ = true;
    return;
  }
  heads.onHeadFailed(packet, head_frame_);
  // Its body's length is unknown: body packets that follow are skipped by their shape.
  body_open_ = true;
  body_chunked_ = true;
  body_of_record_ = false;
}

void AjpStream::skip(uint64_t left, bool body) {
  if (left == 0) {
    afterPacket();
    return;
  }
  state_ = State::Skip;
  left_ = left;
  skipping_body_ = body;
}

void AjpStream::gap(uint64_t length) {
  if (length == 0) return;
  switch (state_) {
    case State::Ignored:
    case State::Seek:
      return;
    case State::Skip:
      if (left_ > length) {
        left_ -= length;
        return;
      }
      if (left_ == length) {
        left_ = 0;
        afterPacket();
        return;
      }
      lose();
      return;
    default:
      lose();
      return;
  }
}

void AjpStream::dropHead() {
  if (state_ != State::Forward) return;
  const uint64_t rest = kHeaderSize + length_ - head_.size();
  std::vector<uint8_t>().swap(head_);
  skip(rest, false);
}

void AjpStream::lose() {
  std::vector<uint8_t>().swap(head_);
  state_ = State::Seek;
  prefix_size_ = 0;
  skipping_body_ = false;
}

}  // namespace doz::capture
