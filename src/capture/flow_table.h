// The TCP flows one capture worker follows, each read in order, once.
//
// A flow is one direction of one connection. Its segments are put in order by sequence
// number (wrapping at 2^32): bytes seen before (re-sent segments, overlaps) are dropped and
// counted; segments ahead of the next expected byte wait, within bounds, for the missing
// ones. A missing range that is not filled within the gap wait (capture time), or whose
// waiting bytes pass a bound, is given up: counted as a gap, and the flow's RequestStream
// told so. Bytes a frame's snapshot length cut off are a gap at once.
//
// FIN (once the bytes before it are read) and RST end a flow at once: it is forgotten, and
// only where it ended is kept, for the idle time (and within the bound on flows), so that
// segments re-sent late are still recognised as seen. A flow idle for longer than the idle bound
// (capture time) is forgotten; when the table is full the least recently active flow makes room,
// and when the unfinished heads or the waiting bytes of all flows pass their bounds, the least
// recently active flows holding them give them up first.
//
// Each flow is read as HTTP/1.x (RequestStream) or AJP13 (AjpStream), as the table was made.
//
// Every segment added counts once in the frame ledger (FlowCounts::frames): as a request when
// it carried bytes of a request that became a record; else by what became of the head it
// carried (a frame inside an unfinished head waits for the head's end to be counted); else as
// part of a gap, a duplicate, not a request, or (no data) a bare SYN, FIN or RST.
//
// One table belongs to one thread: nothing here is locked.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "capture/ajp_stream.h"
#include "capture/flow_key.h"
#include "capture/protocol.h"
#include "capture/request_stream.h"
#include "capture/segment_batch.h"
#include "pipeline/metrics.h"

namespace doz::capture {

struct FlowLimits {
  size_t max_head = 64 * 1024;
  size_t max_flows = 262'144;
  size_t max_flow_pending = 256 * 1024;
  size_t max_pending = 64 * 1024 * 1024;
  size_t max_head_bytes = 256 * 1024 * 1024;
  int64_t gap_wait_nanos = 5'000'000'000;
  int64_t idle_nanos = 60'000'000'000;
};

// What a table counted; added to the run's metrics by FlowTable::publish.
struct FlowCounts {
  uint64_t segments = 0;         // data segments read
  uint64_t requests = 0;         // heads that became records
  uint64_t duplicate_bytes = 0;  // bytes seen before
  uint64_t gaps = 0;             // missing ranges given up
  uint64_t gap_bytes = 0;        // their bytes
  std::array<uint64_t, static_cast<size_t>(pipeline::HeadDrop::Count)> heads_dropped{};
  std::array<uint64_t, pipeline::kFrameOutcomes> frames{};  // segments added, by outcome
};

// Where a table's heads go: as RequestHeads, with the flow they came in.
class FlowHeads {
 public:
  virtual ~FlowHeads() = default;
  virtual HeadRead readHead(const FlowKey& flow, std::span<const uint8_t> bytes, uint32_t seq,
                            int64_t time, uint64_t frame) = 0;
  virtual void onHeadFailed(std::span<const uint8_t> head, uint64_t frame) = 0;
};

class FlowTable final : private RequestHeads {
 public:
  // Reads AJP13 streams when `protocol` is Ajp13, HTTP/1.x streams otherwise.
  FlowTable(const FlowLimits& limits, FlowHeads& heads, Protocol protocol = Protocol::Http);
  ~FlowTable() override;
  FlowTable(const FlowTable&) = delete;
  FlowTable& operator=(const FlowTable&) = delete;

  // Reads one captured segment (its payload in `payload`).
  void add(const CapturedSegment& segment, std::span<const uint8_t> payload);
  // Gives up the gaps that waited too long and forgets idle flows, at most once per second
  // of capture time.
  void expire();
  // At the end: every gap is given up (what waited behind it is read), and every flow is
  // forgotten.
  void flush();

  // Adds what was counted since the last call to `metrics`.
  void publish(pipeline::Metrics& metrics);
  const FlowCounts& counts() const { return counts_; }
  size_t flows() const { return flows_.size(); }
  size_t headBytes() const { return head_bytes_; }
  size_t pendingBytes() const { return pending_bytes_; }

 private:
  struct Waiting {
    std::vector<uint8_t> bytes;
    uint32_t missing = 0;  // cut off by the snapshot length after `bytes`
    int64_t time = 0;
    uint64_t frame = 0;
    uint64_t end() const { return bytes.size() + missing; }
  };
  using Stream = std::variant<RequestStream, AjpStream>;
  struct Flow {
    Flow(const FlowKey& k, bool from_start, size_t max_head, bool ajp13)
        : key(k),
          stream(ajp13 ? Stream(std::in_place_type<AjpStream>, from_start, max_head)
                       : Stream(std::in_place_type<RequestStream>, from_start, max_head)) {}
    FlowKey key;
    Stream stream;
    uint32_t head_frames = 0;  // frames read into the unfinished head, not counted yet
    uint32_t next_seq = 0;     // the next byte expected
    uint64_t next_offset = 0;  // the same, counted from before the flow's start
    bool synced = false;       // next_seq is known
    bool fin_seen = false;
    uint32_t fin_seq = 0;                 // the FIN's place: the byte after the last
    int64_t last_seen = 0;                // capture time of its last segment
    int64_t gap_since = 0;                // capture time the first segment waited since
    std::map<uint64_t, Waiting> waiting;  // by offset
    size_t waiting_bytes = 0;
    Flow* older = nullptr;  // activity order, least recent first
    Flow* newer = nullptr;
  };
  using Map = std::unordered_map<FlowKey, Flow, FlowKeyHash>;
  // Where a flow that ended stopped, and when.
  struct Ended {
    uint32_t end_seq = 0;
    int64_t at = 0;
  };

  HeadRead readHead(std::span<const uint8_t> bytes, uint32_t seq, int64_t time,
                    uint64_t frame) override;
  void onHeadFailed(std::span<const uint8_t> head, uint64_t frame) override;
  void onHeadTooLarge() override;

  static size_t headBytes(const Flow& flow);
  static bool inHead(const Flow& flow);
  static bool inBody(const Flow& flow);

  Flow& create(const FlowKey& key, bool from_start);
  // Forgets the flow; its unfinished head and waiting segments are dropped for `reason`.
  void forget(Flow& flow, pipeline::HeadDrop reason);
  void close(Flow& flow);  // forgets it
  // Where a flow that ended stopped, when it is still known.
  std::optional<uint32_t> endOf(const FlowKey& key) const;
  void forgetEnded();
  void touch(Flow& flow);
  void unlink(Flow& flow);
  void data(Flow& flow, uint32_t seq, std::span<const uint8_t> bytes, uint32_t missing,
            int64_t time, uint64_t frame);
  void read(Flow& flow, std::span<const uint8_t> bytes, uint32_t missing, int64_t time,
            uint64_t frame, bool run_start);
  // The stream of `flow` is told of `length` missing bytes.
  void streamGap(Flow& flow, uint64_t length);
  void drain(Flow& flow);
  void giveUpGap(Flow& flow);
  void readWaiting(Flow& flow);
  void dropWaiting(Flow& flow, pipeline::FrameOutcome outcome);
  void keepWithinBounds(Flow& flow);
  void dropHead(Flow& flow, pipeline::HeadDrop reason);
  void count(pipeline::FrameOutcome outcome, uint64_t frames = 1) {
    counts_.frames[static_cast<size_t>(outcome)] += frames;
  }
  // The frame being read met `outcome` (the first in FrameOutcome's order wins).
  void meet(pipeline::FrameOutcome outcome) { outcome_ = std::min(outcome_, outcome); }
  // The frames waiting on the head of `flow`, which ended in `outcome`, are counted.
  void settle(Flow& flow, pipeline::FrameOutcome outcome) {
    count(outcome, flow.head_frames);
    flow.head_frames = 0;
  }

  const FlowLimits limits_;
  FlowHeads& heads_;
  const bool ajp13_;
  Map flows_;
  std::unordered_map<FlowKey, Ended, FlowKeyHash> ended_;
  std::deque<std::pair<FlowKey, int64_t>> ended_order_;  // oldest first
  Flow* oldest_ = nullptr;
  Flow* newest_ = nullptr;
  Flow* current_ = nullptr;  // the flow whose stream is being read
  pipeline::FrameOutcome outcome_ = pipeline::FrameOutcome::NotRequest;  // of the frame read
  size_t head_bytes_ = 0;
  size_t pending_bytes_ = 0;
  size_t flows_waiting_ = 0;
  int64_t now_ = 0;  // the latest capture time seen
  int64_t next_expiry_ = 0;
  FlowCounts counts_;
  FlowCounts published_;
  int64_t published_flows_ = 0;
};

}  // namespace doz::capture
