// One direction of a TCP connection read as a stream of HTTP/1.x requests.
//
// The stream is fed its bytes in order, each run with the sequence number of its first byte,
// and told of the bytes that will never come (gaps). It finds where each request head ends
// (its empty line, after CRLF or a bare LF), hands the whole head over, and skips the body
// the head announces: Content-Length bytes, or chunks read by their sizes as they stream
// past. Bodies are never kept; a head is kept only while it spans runs, up to a bound.
//
// Where a stream begins matters:
//  - a stream seen from its start (its SYN) whose first bytes do not begin like a request
//    (a response, TLS) is left alone to its end, silently;
//  - a stream joined in the middle, or one that lost its place (a gap it cannot skip, a head
//    too large, bytes after a request that begin no request), is picked up again at the
//    first run that begins with a whole request line, or at the first request line of a
//    known method inside a run (the request after a body whose length was lost);
//  - after CONNECT, or a request with an Upgrade header, what follows its body is read only
//    when it begins like a request (a refused upgrade stays HTTP); otherwise the stream is
//    left alone.
// A head with a hole never reaches the handler.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/http/process_http.h"

namespace doz::capture {

// What reading a head came to.
struct HeadRead {
  enum class Outcome : uint8_t {
    Record,      // it became a record; framing says how long it was and what follows it
    Failed,      // it did not parse
    Incomplete,  // the bytes ended before the head did
  };
  Outcome outcome = Outcome::Failed;
  http::BodyFraming framing;
};

// Where the heads a RequestStream finds go.
class RequestHeads {
 public:
  virtual ~RequestHeads() = default;
  // Reads the head at the start of `bytes` (which may go on past its end), whose first byte
  // has sequence number `seq` and was captured at `time` in frame `frame`. A head that fails
  // is not reported here: the stream calls onHeadFailed once it knows the head is whole.
  virtual HeadRead readHead(std::span<const uint8_t> bytes, uint32_t seq, int64_t time,
                            uint64_t frame) = 0;
  // `head`, whole, failed to parse at the last readHead: say why and count it.
  virtual void onHeadFailed(std::span<const uint8_t> head, uint64_t frame) = 0;
  // A head that grew past the bound was given up.
  virtual void onHeadTooLarge() = 0;
};

// Whether `bytes` begin with a whole request line: a method of upper-case letters, one space,
// a target, one space and "HTTP/" then a digit, all before the first line end.
bool beginsWithRequestLine(std::span<const uint8_t> bytes);

// Where in `bytes` the first request line of a known method (GET, POST, ...) begins: the
// method, one space, a target, one space, "HTTP/1." and a digit, then the line's end or the
// end of `bytes`. The method may follow any byte (the end of a body the stream lost count
// of). kNoRequestLine when there is none.
inline constexpr size_t kNoRequestLine = static_cast<size_t>(-1);
size_t findRequestLine(std::span<const uint8_t> bytes);
// Where in the last line of `bytes`, which their end cuts off, a request line of a known
// method may begin: the method, one space, then a target and (after one more space) a
// beginning of "HTTP/1.x", as far as `bytes` go. kNoRequestLine when there is none.
size_t findRequestLineStart(std::span<const uint8_t> bytes);

class RequestStream {
 public:
  // `from_start`: the stream's first byte is the connection's first (its SYN was seen).
  RequestStream(bool from_start, size_t max_head) : max_head_(max_head) {
    state_ = from_start ? State::First : State::Seek;
  }

  // Reads `bytes`, the next bytes of the stream; `seq` is the first one's sequence number,
  // `time` and `frame` the capture time and number of the frame that carried them.
  // `run_start`: they begin a segment (a place where a lost stream may be picked up again).
  void feed(std::span<const uint8_t> bytes, uint32_t seq, int64_t time, uint64_t frame,
            bool run_start, RequestHeads& heads);

  // `length` bytes at the current place will never come. A gap inside a body only shortens
  // what is left to skip; anywhere else the stream drops any unfinished head and looks for
  // the next request line.
  void gap(uint64_t length);

  // Bytes kept for the unfinished head: its buffer's room, freed as soon as the head is read
  // or dropped.
  size_t headBytes() const { return head_.capacity(); }
  // Whether an unfinished head has bytes.
  bool inHead() const { return state_ == State::Head && !head_.empty(); }
  // Whether the next byte belongs to the body of a request whose head became a record.
  bool inBody() const {
    return state_ == State::Body || state_ == State::ChunkSize || state_ == State::ChunkData ||
           state_ == State::ChunkEnd || state_ == State::Trailer;
  }
  // Whether the stream reads nothing more (left alone).
  bool ignored() const { return state_ == State::Ignored; }
  // Gives up the unfinished head (its memory too) and looks for the next request line.
  void dropHead() { lose(); }

 private:
  enum class State : uint8_t {
    First,      // the stream's first bytes: a request, or the stream is left alone
    Seek,       // waiting for a run that begins with a request line
    Start,      // between requests: the next byte begins a head (empty lines skipped)
    Switched,   // after CONNECT or an upgrade: a request, or the stream is left alone
    Head,       // inside a head
    Body,       // skipping `left_` body bytes
    ChunkSize,  // reading a chunk-size line
    ChunkData,  // skipping `left_` chunk bytes
    ChunkEnd,   // the line end after a chunk's data
    Trailer,    // the trailer lines after the last chunk
    Ignored,    // left alone to its end
  };

  // Reads from `at` in `bytes` in state Head; returns where it stopped.
  size_t readHead(std::span<const uint8_t> bytes, size_t at, uint32_t seq, int64_t time,
                  uint64_t frame, RequestHeads& heads);
  // After a head was read: where the next bytes belong.
  void afterHead(const http::BodyFraming& framing);
  void afterFailedHead();
  void afterBody() { state_ = switches_ ? State::Switched : State::Start; }
  void startChunk();
  void lose();

  const size_t max_head_;
  State state_;
  bool switches_ = false;       // the last head was CONNECT or an upgrade
  uint64_t left_ = 0;           // body or chunk bytes still to skip
  uint64_t chunk_size_ = 0;     // the chunk-size line read so far
  uint32_t line_bytes_ = 0;     // bytes of the chunk-size or trailer line read so far
  bool has_digit_ = false;      // the chunk-size line has a digit
  bool size_done_ = false;      // the chunk-size line's digits ended (extensions follow)
  uint32_t trailer_bytes_ = 0;  // bytes of trailer lines read
  std::vector<uint8_t> head_;   // the unfinished head, when it spans runs
  uint32_t head_seq_ = 0;
  int64_t head_time_ = 0;
  uint64_t head_frame_ = 0;
};

}  // namespace doz::capture
