// The per-packet path: one decoded TCP segment becomes at most one published record.
//
// processPacket runs on the capture's worker threads, any number at once. It reads the
// settings and the private-network checker (both immutable while capture runs), adds to
// the shared request counter atomically, and hands each record over through the outlet.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "capture/flow_key.h"
#include "capture/frame_decoder.h"
#include "capture/protocol.h"
#include "capture/request_stream.h"
#include "net/ip_checker.h"
#include "pipeline/source_context.h"
#include "protocol/http/process_http.h"
#include "record/request.h"
#include "settings/config.h"
#include "util/dead_letter_queue.h"
#include "util/file_identity.h"

namespace doz::capture {

// Payloads shorter than this are counted, then dropped as too small to hold a request.
inline constexpr size_t kMinPayload = 50;

// What the packet path reads and writes besides the packet. Every member outlives the
// capture that uses it; `protocol` is read from ctx.config once, when the env is built.
struct PacketEnv {
  PacketEnv(const pipeline::SourceContext& context, const net::IP& private_checker,
            util::DeadLetterQueue* dead_letter_queue = nullptr)
      : ctx(context),
        checker(private_checker),
        dead_letters(dead_letter_queue),
        source_name(context.config.Interface),
        protocol(parseProtocol(context.config.Protocol)) {}

  const pipeline::SourceContext& ctx;
  const net::IP& checker;
  // Where payloads that look like a request but fail to parse are kept; none when null.
  util::DeadLetterQueue* dead_letters = nullptr;
  // The dead letters' source: the interface, or the capture file's path.
  std::string source_name;
  // The capture file read, whose identity and frame numbers are the records' places; none
  // for live capture, whose records have no place.
  const util::FileIdentity* file = nullptr;
  const Protocol protocol;
};

// Whether a payload begins like a request line: an upper-case token (the method) followed by
// a space. Only such payloads become dead letters when their head fails to parse; anything
// else (responses, TLS, the rest of a body) is plainly not a request.
bool looksLikeRequestLine(std::span<const uint8_t> payload);
// Whether a payload begins like an AJP13 packet from the web server (0x12 0x34).
bool looksLikeAjp13(std::span<const uint8_t> payload);

// Whether a live capture's frame belongs to one of the sensor's own delivery connections
// (util/sink_endpoints.h): such frames are never read, counted, logged or kept.
bool ownDelivery(const PacketEnv& env, const DecodedFrame& frame);

// Whether a decoded frame reaches the counter: a TCP segment carrying at least one byte.
inline bool carriesPayload(const DecodedFrame& frame) {
  return frame.has_tcp && !frame.payload.empty();
}

// Turns one decoded frame, captured at `created_at` (nanoseconds since the epoch), into at
// most one record:
//  - no TCP segment, or one without data: nothing, not counted;
//  - a live capture's segment to or from an endpoint of util::sinkEndpoints() (the sensor's
//    own delivery): nothing, not counted, not logged;
//  - otherwise it counts once in requestCount (see below); fewer than kMinPayload bytes: logs
//    "application layer too small!" and drops;
//  - the record gets IpSrc/IpDst (text form), ports, TcpSeq and CreatedAt; then the extractor
//    of env.protocol fills it (Other: none), and an extractor error is logged and the packet
//    dropped (and, with env.dead_letters, a payload that looksLikeRequestLine is offered as a
//    dead letter: source env.source_name, position `frame_number`, reason the logged text,
//    data the payload);
//  - Source is chosen (net::attributeSource with UseXForwardedAsSource), "[Source] Url" is
//    logged when Trace is set, and the record is handed to env.ctx.outlet (from the place
//    env.file and `frame_number` when the file is set), which counts it in requestCount;
//    a segment that becomes no record is counted in requestCount here.
// Every frame given counts once in the frame ledger (metrics.frames): no data (a TCP segment
// without any) or not a request (no TCP segment, own delivery, an extractor error on a payload
// that does not begin like a request); too small; parse failed (an extractor error on one that
// does); request (a record).
// Thread-safe for concurrent calls sharing one env.
void processPacket(const PacketEnv& env, const DecodedFrame& frame, int64_t created_at,
                   uint64_t frame_number = 0);

}  // namespace doz::capture

namespace doz::capture {

// The same for the HTTP/1.x request head at the start of `bytes`, or with env.protocol Ajp13
// the whole Forward Request packet that `bytes` are, read from the stream of `flow` (see
// flow_table.h); an HTTP head's `bytes` may go on past the head. Its first byte has sequence
// number `seq` (the record's TcpSeq) and was captured at `created_at` in frame
// `frame_number`. No size minimum applies. A head that parses is handed over as above and
// its framing returned; one that does not is neither logged nor counted here, but its text
// is kept for failStreamHead. Nothing is added to requestCount (the outlet counts records).
// A live capture's head of the sensor's own delivery (see processPacket) fails unread.
HeadRead readStreamHead(const PacketEnv& env, const FlowKey& flow, std::span<const uint8_t> bytes,
                        uint32_t seq, int64_t created_at, uint64_t frame_number);
// After this thread's last readStreamHead failed on `head` (whole): logs why, counts it as an
// HTTP header (or AJP13 request) failure and keeps it as a dead letter like a segment; nothing for
// a head of the sensor's own delivery.
void failStreamHead(const PacketEnv& env, std::span<const uint8_t> head, uint64_t frame_number);

}  // namespace doz::capture
