#include "capture/packet_path.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "net/address.h"
#include "net/source_address.h"
#include "protocol/ajp13/process_ajp13.h"
#include "protocol/http/process_http.h"
#include "util/log.h"

namespace doz::capture {
namespace {

// Logs why a segment became no record and keeps it as a dead letter when it looked like one.
// Every segment with data counts once in requestCount: here when it becomes no record, in the
// outlet when it does.
void dropPayload(const PacketEnv& env, const DecodedFrame& frame, uint64_t frame_number,
                 std::string_view reason) {
  env.ctx.requestCount.fetch_add(1, std::memory_order_relaxed);
  util::logLine(reason);
  if (env.dead_letters == nullptr || !looksLikeRequestLine(frame.payload)) return;
  env.dead_letters->offer(
      env.source_name, static_cast<int64_t>(frame_number), reason,
      std::string_view(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size()));
}

}  // namespace

bool looksLikeRequestLine(std::span<const uint8_t> payload) {
  size_t n = 0;
  while (n < payload.size() && payload[n] >= 'A' && payload[n] <= 'Z') ++n;
  return n > 0 && n < payload.size() && payload[n] == ' ';
}

void processPacket(const PacketEnv& env, const DecodedFrame& frame, int64_t created_at,
                   uint64_t frame_number) {
  if (!carriesPayload(frame)) return;
  const pipeline::SourceContext& ctx = env.ctx;
  if (frame.payload.size() < kMinPayload) {
    ctx.requestCount.fetch_add(1, std::memory_order_relaxed);
    ctx.metrics.parse_failures[static_cast<size_t>(pipeline::ParseFailure::TooSmall)].add();
    util::logLine("application layer too small!");
    return;
  }

  // Each worker fills the same record object for every packet. The outlet takes it by
  // std::move; a sink that only encodes it leaves the texts' storage here for the next
  // packet.
  thread_local record::Request request;
  request.Reset();
  if (!frame.ip_src.empty()) {
    std::array<char, net::kMaxAddressText> text;
    request.IpSrc.assign(text.data(), net::formatAddress(frame.ip_src, text));
    request.IpDst.assign(text.data(), net::formatAddress(frame.ip_dst, text));
  }
  request.PortSrc = frame.port_src;
  request.PortDst = frame.port_dst;
  request.TcpSeq = frame.seq;
  request.CreatedAt = created_at;

  switch (env.protocol) {
    case Protocol::Http: {
      // Most segments that are no request (responses, encrypted data) log a line each; its
      // text is built in this worker's buffer, which keeps its room from one to the next.
      thread_local std::string why;
      why.clear();
      if (http::processHTTP(request, frame.payload, why)) {
        ctx.metrics.parse_failures[static_cast<size_t>(pipeline::ParseFailure::HttpHeader)].add();
        dropPayload(env, frame, frame_number, why);
        return;
      }
      break;
    }
    case Protocol::Ajp13:
      if (auto status = ajp13::processAJP13(request, frame.payload); !status) {
        ctx.metrics.parse_failures[static_cast<size_t>(pipeline::ParseFailure::Ajp13Request)].add();
        dropPayload(env, frame, frame_number, status.message());
        return;
      }
      break;
    case Protocol::Other:
      break;
  }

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

}  // namespace doz::capture
