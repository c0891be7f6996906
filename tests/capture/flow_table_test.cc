#include "capture/flow_table.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "capture/frame_decoder.h"
#include "protocol/http/process_http.h"
#include "record/request.h"

namespace doz::capture {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// Collects the heads a table hands over as "METHOD URL @seq t=time port", read by the real
// head parser.
class Heads final : public FlowHeads {
 public:
  HeadRead readHead(const FlowKey& flow, std::span<const uint8_t> bytes, uint32_t seq, int64_t time,
                    uint64_t) override {
    record::Request request;
    std::string why;
    HeadRead out;
    if (http::processHTTP(request, bytes, why, out.framing)) return out;  // Failed
    out.outcome = HeadRead::Outcome::Record;
    read.push_back(request.Method + " " + request.Url + " @" + std::to_string(seq) +
                   " t=" + std::to_string(time / kSecond) + " " + std::to_string(flow.port_src));
    return out;
  }
  void onHeadFailed(std::span<const uint8_t>, uint64_t) override {}
  std::vector<std::string> read;
};

// One captured segment: from the client (port 40000) to the server (port 80), or back.
struct Seg {
  uint32_t seq;
  std::string data;
  int64_t second = 0;
  uint8_t flags = 0;
  uint32_t missing = 0;
  bool from_server = false;
};

void add(FlowTable& table, const Seg& s) {
  SegmentBatch batch;
  CapturedSegment segment;
  segment.address_size = 4;
  segment.ip_src = {10, 0, 0, 2};
  segment.ip_dst = {10, 0, 0, 1};
  segment.port_src = 40000;
  segment.port_dst = 80;
  if (s.from_server) {
    std::swap(segment.ip_src, segment.ip_dst);
    std::swap(segment.port_src, segment.port_dst);
  }
  segment.seq = s.seq;
  segment.tcp_flags = s.flags;
  segment.payload_missing = s.missing;
  segment.created_at = s.second * kSecond;
  segment.payload_size = s.data.size();
  std::vector<uint8_t> bytes(s.data.begin(), s.data.end());
  table.add(segment, segment.payload(bytes));
}

struct TableCase {
  const char* name;
  std::vector<Seg> segs;
  std::vector<std::string> want;
  uint64_t duplicate_bytes = 0;
  uint64_t gaps = 0;
  uint64_t gap_bytes = 0;
};

const std::string kA = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";  // 28 bytes
const std::string kB = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";

TEST(FlowTable, ReadsEachStreamInOrderOnce) {
  const uint32_t w = 0xFFFFFFF0u;  // 16 bytes before the sequence numbers wrap
  const TableCase cases[] = {
      {"a head over two segments, then one more in the second",
       {{1, "", 0, tcp_flag::kSyn}, {2, kA.substr(0, 10), 1}, {12, kA.substr(10) + kB, 2}},
       {"GET /a @2 t=1 40000", "GET /b @30 t=2 40000"}},
      {"re-sent and overlapping segments are read once",
       {{2, kA.substr(0, 20)},
        {2, kA.substr(0, 20)},
        {10, kA.substr(8) + kB.substr(0, 5)},
        {30, kB.substr(0, 10)},
        {35, kB.substr(5)}},
       {"GET /a @2 t=0 40000", "GET /b @30 t=0 40000"},
       20 + 12 + 5 + 5},
      {"segments exchanged wait for the one before them",
       {{1, "", 0, tcp_flag::kSyn}, {12, kA.substr(10), 1}, {2, kA.substr(0, 10), 2}, {30, kB, 3}},
       {"GET /a @2 t=2 40000", "GET /b @30 t=3 40000"}},
      {"sequence numbers that wrap inside a head",
       {{w - 1, "", 0, tcp_flag::kSyn},
        {w + 10, kA.substr(10)},
        {w, kA.substr(0, 10)},
        {w + 28, kB}},
       {"GET /a @4294967280 t=0 40000", "GET /b @12 t=0 40000"}},
      {"a gap not filled in time: its head is lost, the next request is read",
       {{1, "", 0, tcp_flag::kSyn},
        {2, kA.substr(0, 10), 0},
        {22, kA.substr(20) + kB, 1},
        {58, "", 7, tcp_flag::kFin}},  // an empty FIN: frees nothing while the gap waits
       {"GET /b @30 t=1 40000"},
       0,
       1,
       10},
      {"bytes cut off by the snapshot length are a gap at once",
       {{2, kA.substr(0, 10), 0, 0, 18}, {30, kB, 0}},
       {"GET /b @30 t=0 40000"},
       0,
       1,
       18},
      {"after FIN, a late re-send is a duplicate",
       {{1, "", 0, tcp_flag::kSyn}, {2, kA, 0, tcp_flag::kFin}, {2, kA, 1}},
       {"GET /a @2 t=0 40000"},
       28},
      {"the server's direction, seen from its SYN, is left alone",
       {{1, "", 0, tcp_flag::kSyn},
        {100, "", 0, tcp_flag::kSyn, 0, true},
        {2, kA},
        {101, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, 0, 0, true},
        {139, "GET /echo HTTP/1.1\r\n\r\n", 0, 0, 0, true}},
       {"GET /a @2 t=0 40000"}},
      {"a reset from the server ends the client's flow: later bytes begin no request",
       {{1, "", 0, tcp_flag::kSyn},
        {2, kA.substr(0, 10)},
        {5000, "", 0, tcp_flag::kRst, 0, true},
        {12, kA.substr(10)},
        {2, kA.substr(0, 10)}},
       {},
       10},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    Heads heads;
    FlowTable table(FlowLimits{}, heads);
    for (const Seg& s : c.segs) add(table, s);
    table.flush();
    EXPECT_EQ(heads.read, c.want);
    EXPECT_EQ(table.counts().duplicate_bytes, c.duplicate_bytes);
    EXPECT_EQ(table.counts().gaps, c.gaps);
    EXPECT_EQ(table.counts().gap_bytes, c.gap_bytes);
    EXPECT_EQ(table.flows(), 0u);
    EXPECT_EQ(table.headBytes(), 0u);
    EXPECT_EQ(table.pendingBytes(), 0u);
  }
}

// Three flows, each holding an unfinished head of 10 bytes and 10 bytes behind a gap.
void threeHalfOpenFlows(FlowTable& table) {
  for (uint32_t port = 1; port <= 3; ++port) {
    SegmentBatch unused;
    for (const Seg& s : {Seg{2, kA.substr(0, 10), port}, Seg{40, kA.substr(0, 10), port}}) {
      CapturedSegment segment;
      segment.address_size = 4;
      segment.ip_src = {10, 0, 0, 2};
      segment.ip_dst = {10, 0, 0, 1};
      segment.port_src = static_cast<uint16_t>(port);
      segment.port_dst = 80;
      segment.seq = s.seq;
      segment.created_at = s.second * kSecond;
      segment.payload_size = s.data.size();
      std::vector<uint8_t> bytes(s.data.begin(), s.data.end());
      table.add(segment, segment.payload(bytes));
    }
  }
}

TEST(FlowTable, BoundsGiveUpTheLeastRecentlyActiveFirst) {
  using pipeline::HeadDrop;
  const struct {
    const char* name;
    FlowLimits limits;
    size_t flows;
    size_t head_bytes;
    size_t pending_bytes;
    uint64_t dropped_for_room;
    uint64_t gaps;
  } cases[] = {
      {"flows kept", {.max_flows = 2}, 2, 20, 20, 1, 0},
      {"unfinished head bytes of all flows", {.max_head_bytes = 25}, 3, 20, 30, 1, 0},
      {"waiting bytes of one flow", {.max_flow_pending = 5}, 3, 30, 0, 0, 3},
      {"waiting bytes of all flows", {.max_pending = 25}, 3, 30, 20, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Heads heads;
    FlowTable table(c.limits, heads);
    threeHalfOpenFlows(table);
    EXPECT_EQ(table.flows(), c.flows);
    EXPECT_EQ(table.headBytes(), c.head_bytes);
    EXPECT_EQ(table.pendingBytes(), c.pending_bytes);
    EXPECT_EQ(table.counts().heads_dropped[static_cast<size_t>(HeadDrop::FlowTableFull)],
              c.dropped_for_room);
    EXPECT_EQ(table.counts().gaps, c.gaps);
  }
}

TEST(FlowTable, QuietFlowsAreForgottenInCaptureTime) {
  Heads heads;
  FlowTable table(FlowLimits{.idle_nanos = 60 * kSecond}, heads);
  add(table, {2, kA.substr(0, 10), 0});
  add(table, {2, kA.substr(0, 10), 59, 0, 0, true});
  table.expire();
  EXPECT_EQ(table.flows(), 2u);
  add(table, {12, "x", 61, 0, 0, true});  // the other flow goes on
  table.expire();
  EXPECT_EQ(table.flows(), 1u);
  EXPECT_GE(table.headBytes(), 11u) << "only the active flow's head is left";
  EXPECT_LE(table.headBytes(), 22u);
}

// Every segment added ends in exactly one outcome of the frame ledger.
TEST(FlowTable, CountsEverySegmentOnceInTheLedger) {
  using O = pipeline::FrameOutcome;
  struct LedgerCase {
    const char* name;
    std::vector<Seg> segs;
    std::vector<std::pair<O, uint64_t>> want;
    FlowLimits limits = {};
    pipeline::HeadDrop dropped = pipeline::HeadDrop::Count;  // a head dropped for this
  };
  FlowLimits small_head;
  small_head.max_head = 1024;
  FlowLimits one_flow;
  one_flow.max_flows = 1;
  const std::string big = "GET /big HTTP/1.1\r\nCookie: " + std::string(3000, 'c') + "\r\n\r\n";
  const std::string broken = "GET /x HTTP/1.1\r\nHost: h\r\nno colon here\r\n\r\n";
  const LedgerCase cases[] = {
      {"a head over two segments, a second in the second one, a SYN and a bare FIN",
       {{1, "", 0, tcp_flag::kSyn},
        {2, kA.substr(0, 10)},
        {12, kA.substr(10) + kB},
        {58, "", 0, tcp_flag::kFin}},
       {{O::Request, 2}, {O::NoData, 2}}},
      {"a re-sent segment", {{2, kA}, {2, kA}}, {{O::Request, 1}, {O::Duplicate, 1}}},
      {"a head that lost bytes: its frame is the gap's, what follows is no request",
       {{2, kA.substr(0, 10)}, {20, kA.substr(18)}},
       {{O::Gap, 1}, {O::NotRequest, 1}}},
      {"a head unfinished when its connection ends",
       {{2, kA.substr(0, 10)}, {12, kA.substr(10, 5), 0, tcp_flag::kFin}},
       {{O::Unfinished, 2}},
       {},
       pipeline::HeadDrop::Unfinished},
      {"a head that grew too large, and the rest of it",
       {{2, big.substr(0, 1000)}, {1002, big.substr(1000, 1000)}, {2002, big.substr(2000)}},
       {{O::HeadTooLarge, 2}, {O::NotRequest, 1}},
       small_head,
       pipeline::HeadDrop::TooLarge},
      {"a head that does not parse",
       {{2, broken.substr(0, 20)}, {22, broken.substr(20)}},
       {{O::ParseFailed, 2}},
       {},
       pipeline::HeadDrop::ParseFailed},
      {"the response direction",
       {{1, "", 0, tcp_flag::kSyn, 0, true}, {2, "HTTP/1.1 200 OK\r\n\r\n", 0, 0, 0, true}},
       {{O::NoData, 1}, {O::NotRequest, 1}}},
      {"a flow made to give way, with its unfinished head and a segment waiting",
       {{2, kA.substr(0, 10)}, {40, kB}, {7, "HTTP/1.1 200 OK\r\n\r\n", 0, 0, 0, true}},
       {{O::FlowTableFull, 2}, {O::NotRequest, 1}},
       one_flow,
       pipeline::HeadDrop::FlowTableFull},
      {"data on a reset", {{2, kA, 0, tcp_flag::kRst}}, {{O::NotRequest, 1}}},
  };
  for (const LedgerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Heads heads;
    FlowTable table(c.limits, heads);
    for (const Seg& seg : c.segs) add(table, seg);
    table.flush();
    std::array<uint64_t, pipeline::kFrameOutcomes> want{};
    for (const auto& [outcome, n] : c.want) want[static_cast<size_t>(outcome)] = n;
    EXPECT_EQ(table.counts().frames, want);
    uint64_t sum = 0;
    for (const uint64_t n : table.counts().frames) sum += n;
    EXPECT_EQ(sum, c.segs.size()) << "each segment once";
    for (size_t d = 0; d < table.counts().heads_dropped.size(); ++d) {
      EXPECT_EQ(table.counts().heads_dropped[d], d == static_cast<size_t>(c.dropped) ? 1u : 0u)
          << pipeline::headDropLabel(static_cast<pipeline::HeadDrop>(d));
    }
  }
}

}  // namespace
}  // namespace doz::capture
