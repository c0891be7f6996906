// The flow table over segments cut from one stream in any order: overlapping, re-sent,
// missing, wrapping past 2^32, with SYN, FIN and RST anywhere, on two connections. It must
// never crash nor pass its bounds, and every head it hands over must be the stream's own
// bytes at the place its sequence number names (a head with a hole never is), each place once.
// At the end every segment added has been counted once in the frame ledger.
//
// Input: byte 0 sets the stream's length (in 8-byte steps); byte 1's top bit, when clear,
// reads the stream as AJP13 rather than HTTP/1.x, and the rest of bytes 1-2 set its first
// sequence number (just below the wrap); the stream's bytes follow, then 4-byte segment steps:
//   from (as a share of the stream), length, flags (bit 0 FIN, 1 SYN, 2 RST, 3 the second
//   connection, 4 the snapshot cut the last half), seconds to the next step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture/flow_table.h"
#include "capture/frame_decoder.h"
#include "protocol/ajp13/process_ajp13.h"
#include "protocol/http/process_http.h"
#include "record/request.h"

namespace {

using doz::capture::CapturedSegment;
using doz::capture::FlowKey;
using doz::capture::FlowLimits;
using doz::capture::FlowTable;

constexpr FlowLimits kLimits{.max_head = 1024,
                             .max_flows = 3,
                             .max_flow_pending = 2048,
                             .max_pending = 3000,
                             .max_head_bytes = 1500,
                             .gap_wait_nanos = 5'000'000'000,
                             // Never reached: a flow forgotten when idle may well read
                             // the same bytes again when they come once more.
                             .idle_nanos = int64_t{1} << 62};

class Checker final : public doz::capture::FlowHeads {
 public:
  Checker(const std::string& stream, uint32_t first, bool ajp13)
      : stream_(stream), first_(first), ajp13_(ajp13) {}

  // A SYN on a port begins a new connection, which may carry the same heads again.
  void newConnection(uint16_t port) {
    for (auto it = seen_.begin(); it != seen_.end();) {
      it = it->first == port ? seen_.erase(it) : std::next(it);
    }
  }

  doz::capture::HeadRead readHead(const FlowKey& flow, std::span<const uint8_t> bytes, uint32_t seq,
                                  int64_t, uint64_t) override {
    doz::capture::HeadRead out;
    doz::record::Request request;
    std::string why;
    if (ajp13_) {
      doz::ajp13::ForwardBody body;
      if (!doz::ajp13::processAJP13(request, bytes, body)) return out;  // Failed
      out.framing.length = body.length;
      out.framing.chunked = body.chunked;
      out.framing.head_length = bytes.size();
    } else if (doz::http::processHTTP(request, bytes, why, out.framing)) {
      return out;  // Failed
    }
    out.outcome = doz::capture::HeadRead::Outcome::Record;
    // The head read must be the stream's own bytes at the place its number names: a head
    // read over a hole is not.
    const size_t length = out.framing.head_length;
    const uint32_t offset = seq - first_;
    if (length > bytes.size() || offset > stream_.size() || length > stream_.size() - offset) {
      std::abort();
    }
    if (stream_.compare(offset, length, reinterpret_cast<const char*>(bytes.data()), length) != 0) {
      std::abort();
    }
    if (!seen_.emplace(flow.port_src, seq).second) std::abort();  // the same head twice
    return out;
  }
  void onHeadFailed(std::span<const uint8_t>, uint64_t) override {}

 private:
  const std::string& stream_;
  const uint32_t first_;
  const bool ajp13_;
  std::set<std::pair<uint16_t, uint32_t>> seen_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t length = size_t{data[0]} * 8;
  const bool ajp13 = (data[1] & 0x80) == 0;
  const uint32_t first = 0xFFFF0000u + (uint32_t{data[1] & 0x7Fu} << 8 | data[2]);
  size_t at = 3;
  length = std::min(length, size - at);
  const std::string stream(reinterpret_cast<const char*>(data + at), length);
  at += length;
  if (stream.empty()) return 0;

  Checker checker(stream, first, ajp13);
  FlowTable table(kLimits, checker,
                  ajp13 ? doz::capture::Protocol::Ajp13 : doz::capture::Protocol::Http);
  uint64_t added = 0;
  int64_t second = 0;
  for (; at + 4 <= size; at += 4) {
    const size_t from = size_t{data[at]} * stream.size() / 256;
    const size_t take = std::min<size_t>(data[at + 1], stream.size() - from);
    const uint8_t flags = data[at + 2];
    CapturedSegment segment;
    segment.address_size = 4;
    segment.ip_src = {10, 0, 0, 2};
    segment.ip_dst = {10, 0, 0, 1};
    segment.port_src = (flags & 8) != 0 ? 40001 : 40000;
    segment.port_dst = 80;
    segment.tcp_flags = static_cast<uint8_t>(flags & 7);
    if ((flags & 7) == doz::capture::tcp_flag::kRst && (data[at + 3] & 1) != 0) {
      std::swap(segment.ip_src, segment.ip_dst);
      std::swap(segment.port_src, segment.port_dst);
    }
    const bool syn = (flags & doz::capture::tcp_flag::kSyn) != 0;
    if (syn) checker.newConnection(segment.port_src);
    segment.seq = syn ? first - 1 : first + static_cast<uint32_t>(from);
    segment.created_at = second * 1'000'000'000;
    size_t kept = syn ? 0 : take;
    if ((flags & 16) != 0) {
      segment.payload_missing = static_cast<uint32_t>(kept - kept / 2);
      kept /= 2;
    }
    segment.payload_size = kept;
    std::vector<uint8_t> bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                               stream.begin() + static_cast<std::ptrdiff_t>(from + kept));
    table.add(segment, segment.payload(bytes));
    ++added;
    table.expire();
    if (table.pendingBytes() > kLimits.max_pending) std::abort();
    if (table.headBytes() > kLimits.max_head_bytes) std::abort();
    if (table.flows() > kLimits.max_flows) std::abort();
    second += data[at + 3] >> 4;
  }
  table.flush();
  if (table.flows() != 0 || table.headBytes() != 0 || table.pendingBytes() != 0) std::abort();
  uint64_t counted = 0;
  for (const uint64_t n : table.counts().frames) counted += n;
  if (counted != added) std::abort();
  return 0;
}
