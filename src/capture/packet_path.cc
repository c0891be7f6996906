#include "capture/packet_path.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "net/address.h"
#include "net/source_address.h"
#include "protocol/ajp13/process_ajp13.h"
#include "protocol/http/process_http.h"
#include "util/credential_mask.h"
#include "util/log.h"
#include "util/sink_endpoints.h"

namespace doz::capture {
namespace {

// Whether a live capture's segment is of a connection to one of the sensor's own sinks (a
// NATS server, the gRPC target, the log service): those are never read. A capture file's
// were recorded by someone else, and are read whatever they hold.

// Keeps a payload that looked like a request but failed to parse as a dead letter; the
// values of credential fields in it (and in the reason) are hidden first.
void keepDeadLetter(const PacketEnv& env, std::span<const uint8_t> payload, uint64_t frame_number,
                    std::string_view reason) {
  if (env.dead_letters == nullptr || !looksLikeRequestLine(payload)) return;
  std::string_view data(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::string masked_data;
  std::string masked_reason;
  if (util::hasCredentials(data)) {
    masked_data = util::maskCredentials(data);
    data = masked_data;
  }
  if (util::hasCredentials(reason)) {
    masked_reason = util::maskCredentials(reason);
    reason = masked_reason;
  }
  env.dead_letters->offer(env.source_name, static_cast<int64_t>(frame_number), reason, data);
}

// Logs why a segment became no record and keeps it as a dead letter when it looked like one.
// Every segment with data counts once in requestCount: here when it becomes no record, in the
// outlet when it does.
void dropPayload(const PacketEnv& env, const DecodedFrame& frame, uint64_t frame_number,
                 std::string_view reason, bool looked_like_request) {
  env.ctx.requestCount.fetch_add(1, std::memory_order_relaxed);
  env.ctx.metrics.countFrame(looked_like_request ? pipeline::FrameOutcome::ParseFailed
                                                 : pipeline::FrameOutcome::NotRequest);
  util::logLine(reason);
  keepDeadLetter(env, frame.payload, frame_number, reason);
}

// Sets the addresses, ports, TcpSeq and CreatedAt of this worker's record.
record::Request& startRecord(std::span<const uint8_t> ip_src, std::span<const uint8_t> ip_dst,
                             uint16_t port_src, uint16_t port_dst, uint32_t seq,
                             int64_t created_at) {
  // Each worker fills the same record object for every packet. The outlet takes it by
  // std::move; a sink that only encodes it leaves the texts' storage here for the next
  // packet.
  thread_local record::Request request;
  request.Reset();
  if (!ip_src.empty()) {
    std::array<char, net::kMaxAddressText> text;
    request.IpSrc.assign(text.data(), net::formatAddress(ip_src, text));
    request.IpDst.assign(text.data(), net::formatAddress(ip_dst, text));
  }
  request.PortSrc = port_src;
  request.PortDst = port_dst;
  request.TcpSeq = seq;
  request.CreatedAt = created_at;
  return request;
}

// Chooses the record's Source, traces it when asked, and hands it over.
void handOver(const PacketEnv& env, record::Request& request, uint64_t frame_number) {
  const pipeline::SourceContext& ctx = env.ctx;
  net::attributeSource(env.checker, ctx.config.UseXForwardedAsSource,
                       {request.IpSrc, request.XForwardedFor, request.XRealIP}, request.Source);
  if (ctx.config.Trace) {
    std::string line;
    line.reserve(request.Source.size() + request.Url.size() + 4);
    line.append("[").append(request.Source).append("] ").append(request.Url).append("\n");
    util::logLine(line);
  }
  ctx.outlet.deliver(std::move(request), pipeline::SourcePlace{env.file, frame_number});
}

}  // namespace

bool ownDelivery(const PacketEnv& env, const DecodedFrame& frame) {
  return env.file == nullptr &&
         util::sinkEndpoints().involves(frame.ip_src, frame.port_src, frame.ip_dst, frame.port_dst);
}

bool looksLikeAjp13(std::span<const uint8_t> payload) {
  return payload.size() >= 2 && payload[0] == 0x12 && payload[1] == 0x34;
}

bool looksLikeRequestLine(std::span<const uint8_t> payload) {
  size_t n = 0;
  while (n < payload.size() && payload[n] >= 'A' && payload[n] <= 'Z') ++n;
  return n > 0 && n < payload.size() && payload[n] == ' ';
}

void processPacket(const PacketEnv& env, const DecodedFrame& frame, int64_t created_at,
                   uint64_t frame_number) {
  const pipeline::SourceContext& ctx = env.ctx;
  if (!carriesPayload(frame)) {
    ctx.metrics.countFrame(frame.has_tcp ? pipeline::FrameOutcome::NoData
                                         : pipeline::FrameOutcome::NotRequest);
    return;
  }
  if (ownDelivery(env, frame)) {
    ctx.metrics.countFrame(pipeline::FrameOutcome::NotRequest);
    return;
  }
  if (frame.payload.size() < kMinPayload) {
    ctx.requestCount.fetch_add(1, std::memory_order_relaxed);
    ctx.metrics.countFrame(pipeline::FrameOutcome::TooSmall);
    ctx.metrics.parse_failures[static_cast<size_t>(pipeline::ParseFailure::TooSmall)].add();
    util::logLine("application layer too small!");
    return;
  }

  record::Request& request = startRecord(frame.ip_src, frame.ip_dst, frame.port_src, frame.port_dst,
                                         frame.seq, created_at);

  switch (env.protocol) {
    case Protocol::Http: {
      // Most segments that are no request (responses, encrypted data) log a line each; its
      // text is built in this worker's buffer, which keeps its room from one to the next.
      thread_local std::string why;
      why.clear();
      if (http::processHTTP(request, frame.payload, why)) {
        ctx.metrics.parse_failures[static_cast<size_t>(pipeline::ParseFailure::HttpHeader)].add();
        dropPayload(env, frame, frame_number, why, looksLikeRequestLine(frame.payload));
        return;
      }
      break;
    }
    case Protocol::Ajp13:
      if (auto status = ajp13::processAJP13(request, frame.payload); !status) {
        ctx.metrics.parse_failures[static_cast<size_t>(pipeline::ParseFailure::Ajp13Request)].add();
        dropPayload(env, frame, frame_number, status.message(), looksLikeAjp13(frame.payload));
        return;
      }
      break;
    case Protocol::Other:
      break;
  }

  ctx.metrics.countFrame(pipeline::FrameOutcome::Request);
  handOver(env, request, frame_number);
}

namespace {

// Why this worker's last stream head failed.
thread_local std::string stream_why;

}  // namespace

HeadRead readStreamHead(const PacketEnv& env, const FlowKey& flow, std::span<const uint8_t> bytes,
                        uint32_t seq, int64_t created_at, uint64_t frame_number) {
  record::Request& request =
      startRecord(std::span<const uint8_t>(flow.ip_src.data(), flow.address_size),
                  std::span<const uint8_t>(flow.ip_dst.data(), flow.address_size), flow.port_src,
                  flow.port_dst, seq, created_at);
  stream_why.clear();
  HeadRead read;
  if (env.protocol == Protocol::Ajp13) {
    ajp13::ForwardBody body;
    if (auto status = ajp13::processAJP13(request, bytes, body); !status) {
      stream_why = status.message();
      read.outcome = HeadRead::Outcome::Failed;
      return read;
    }
    read.framing.length = body.length;
    read.framing.chunked = body.chunked;
    read.framing.head_length = bytes.size();
  } else if (auto failed = http::processHTTP(request, bytes, stream_why, read.framing)) {
    read.outcome = *failed == util::ErrorKind::Incomplete ? HeadRead::Outcome::Incomplete
                                                          : HeadRead::Outcome::Failed;
    return read;
  }
  read.outcome = HeadRead::Outcome::Record;
  handOver(env, request, frame_number);
  return read;
}

void failStreamHead(const PacketEnv& env, std::span<const uint8_t> head, uint64_t frame_number) {
  const pipeline::ParseFailure failure = env.protocol == Protocol::Ajp13
                                             ? pipeline::ParseFailure::Ajp13Request
                                             : pipeline::ParseFailure::HttpHeader;
  env.ctx.metrics.parse_failures[static_cast<size_t>(failure)].add();
  util::logLine(stream_why);
  keepDeadLetter(env, head, frame_number, stream_why);
}

}  // namespace doz::capture