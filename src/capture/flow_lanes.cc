#include "capture/flow_lanes.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "util/log.h"

namespace doz::capture {
namespace {

constexpr int64_t kReportPeriodNanos = 10'000'000'000;

uint64_t dropped(const pipeline::Metrics& m, pipeline::HeadDrop reason) {
  return m.reassembly_heads_dropped[static_cast<size_t>(reason)].get();
}

// What the loss line compares: gaps, gap bytes and the heads dropped by reason.
std::array<uint64_t, 6> losses(const pipeline::Metrics& m) {
  return {m.reassembly_gaps.get(),
          m.reassembly_gap_bytes.get(),
          dropped(m, pipeline::HeadDrop::TooLarge),
          dropped(m, pipeline::HeadDrop::FlowTableFull),
          dropped(m, pipeline::HeadDrop::ParseFailed),
          dropped(m, pipeline::HeadDrop::Unfinished)};
}

uint64_t frames(const pipeline::Metrics& m, pipeline::FrameOutcome outcome) {
  return m.frames[static_cast<size_t>(outcome)].get();
}

size_t positive(int64_t value) { return value > 0 ? static_cast<size_t>(value) : 1; }

}  // namespace

FlowLimits flowLimitsOf(const settings::Config& config) {
  FlowLimits limits;
  limits.max_head = positive(config.ReassemblyMaxHead);
  limits.max_flows = positive(config.ReassemblyMaxFlows);
  limits.max_flow_pending = positive(config.ReassemblyMaxFlowPending);
  limits.max_pending = positive(config.ReassemblyMaxPending);
  limits.max_head_bytes = positive(config.ReassemblyMaxHeadBytes);
  limits.gap_wait_nanos = config.ReassemblyGapWait.ns;
  limits.idle_nanos = config.ReassemblyIdle.ns;
  return limits;
}

struct FlowLanes::Lane final : FlowHeads {
  Lane(FlowLanes& lanes, const FlowLimits& limits)
      : owner(lanes),
        table(limits, *this, lanes.env_.protocol),
        pool(
            1, kQueuedBatches,
            [this](SegmentBatch&& batch) {
              for (size_t i = 0; i < batch.count; ++i) {
                const CapturedSegment& segment = batch.segments[i];
                table.add(segment, segment.payload(batch.bytes));
              }
              table.expire();
              table.publish(owner.env_.ctx.metrics);
              batch.clear();
              (void)owner.free_.tryPush(std::move(batch));
              owner.reportLosses();
            },
            1) {}

  HeadRead readHead(const FlowKey& flow, std::span<const uint8_t> bytes, uint32_t seq, int64_t time,
                    uint64_t frame) override {
    return readStreamHead(owner.env_, flow, bytes, seq, time, frame);
  }
  void onHeadFailed(std::span<const uint8_t> head, uint64_t frame) override {
    failStreamHead(owner.env_, head, frame);
  }

  FlowLanes& owner;
  FlowTable table;                // touched only by the pool's thread, and after it is joined
  SegmentBatch waiting;           // what could not be queued yet
  WorkerPool<SegmentBatch> pool;  // declared last: its thread uses the rest
};

FlowLanes::FlowLanes(const PacketEnv& env, const FlowLimits& limits,
                     util::BoundedQueue<SegmentBatch>& free)
    : env_(env), free_(free) {
  const size_t count = WorkerPool<SegmentBatch>::defaultThreads();
  FlowLimits shared = limits;
  shared.max_flows = std::max<size_t>(1, limits.max_flows / count);
  shared.max_pending = std::max<size_t>(1, limits.max_pending / count);
  shared.max_head_bytes = std::max<size_t>(1, limits.max_head_bytes / count);
  next_report_.store(env.ctx.clock.monotonicNanos() + kReportPeriodNanos,
                     std::memory_order_relaxed);
  lanes_.reserve(count);
  for (size_t i = 0; i < count; ++i) lanes_.push_back(std::make_unique<Lane>(*this, shared));
}

FlowLanes::~FlowLanes() { finish(false); }

SegmentBatch& FlowLanes::fillingFor(const FlowKey& key) {
  SegmentBatch& batch = lanes_[connectionHash(key) % lanes_.size()]->waiting;
  if (batch.segments.empty()) {
    if (auto recycled = free_.tryPop()) {
      batch = std::move(*recycled);
    } else {
      batch.segments.resize(kBatchSize);
      batch.bytes.reserve(kBatchBytes);
    }
  }
  return batch;
}

bool FlowLanes::collect(const DecodedFrame& frame, int64_t time, uint64_t number) {
  if (ownDelivery(env_, frame)) {
    env_.ctx.metrics.countFrame(pipeline::FrameOutcome::NotRequest);
    return false;
  }
  SegmentBatch& batch = fillingFor(FlowKey::of(frame));
  if (batch.count == batch.segments.size()) batch.segments.resize(batch.count + kBatchSize);
  batch.segments[batch.count++].assign(frame, time, number, batch.bytes);
  return batch.count >= kBatchSize;
}

bool FlowLanes::pushWaiting(const std::stop_token& release) {
  bool all = true;
  for (auto& lane : lanes_) {
    if (lane->waiting.count == 0) continue;
    if (lane->pool.push(lane->waiting, release)) {
      lane->waiting = SegmentBatch{};
    } else {
      all = false;
    }
  }
  return all;
}

void FlowLanes::finish(bool summary) {
  if (finished_) return;
  finished_ = true;
  (void)pushWaiting({});
  for (auto& lane : lanes_) lane->pool.finish();
  // The lanes' threads are joined: their tables are this thread's now.
  for (auto& lane : lanes_) {
    lane->table.flush();
    lane->table.publish(env_.ctx.metrics);
  }
  const pipeline::Metrics& m = env_.ctx.metrics;
  if (!summary) return;
  util::logf(
      "reassembly: %" PRIu64 " segments, %" PRIu64 " requests, %" PRIu64
      " duplicate bytes, %" PRIu64 " gaps (%" PRIu64 " bytes), heads dropped: %" PRIu64
      " too large, %" PRIu64 " for room, %" PRIu64 " failed to parse, %" PRIu64 " unfinished\n",
      m.reassembly_segments.get(), m.reassembly_requests.get(), m.reassembly_duplicate_bytes.get(),
      m.reassembly_gaps.get(), m.reassembly_gap_bytes.get(),
      dropped(m, pipeline::HeadDrop::TooLarge), dropped(m, pipeline::HeadDrop::FlowTableFull),
      dropped(m, pipeline::HeadDrop::ParseFailed), dropped(m, pipeline::HeadDrop::Unfinished));
  logLedger(m);
}

void logLedger(const pipeline::Metrics& m) {
  using pipeline::FrameOutcome;
  util::logf("frames: %" PRIu64 " read: %" PRIu64 " request, %" PRIu64 " duplicate, %" PRIu64
             " gap, heads dropped %" PRIu64 " too large, %" PRIu64 " for room, %" PRIu64
             " failed to parse, %" PRIu64 " unfinished, %" PRIu64 " not a request, %" PRIu64
             " too small, %" PRIu64 " no data\n",
             m.packets.get(), frames(m, FrameOutcome::Request), frames(m, FrameOutcome::Duplicate),
             frames(m, FrameOutcome::Gap), frames(m, FrameOutcome::HeadTooLarge),
             frames(m, FrameOutcome::FlowTableFull), frames(m, FrameOutcome::ParseFailed),
             frames(m, FrameOutcome::Unfinished), frames(m, FrameOutcome::NotRequest),
             frames(m, FrameOutcome::TooSmall), frames(m, FrameOutcome::NoData));
}

void FlowLanes::reportLosses() {
  const int64_t now = env_.ctx.clock.monotonicNanos();
  if (now < next_report_.load(std::memory_order_relaxed)) return;
  if (!report_mutex_.tryLock()) return;
  next_report_.store(now + kReportPeriodNanos, std::memory_order_relaxed);
  const std::array<uint64_t, 6> seen = losses(env_.ctx.metrics);
  std::array<uint64_t, 6> grown{};
  bool grew = false;
  for (size_t i = 0; i < seen.size(); ++i) {
    grown[i] = seen[i] - reported_[i];
    grew = grew || grown[i] != 0;
  }
  reported_ = seen;
  report_mutex_.unlock();
  if (!grew) return;
  util::logf("reassembly: lost in the last 10s: %" PRIu64 " gaps (%" PRIu64
             " bytes), heads dropped: %" PRIu64 " too large, %" PRIu64 " for room, %" PRIu64
             " failed to parse, %" PRIu64 " unfinished\n",
             grown[0], grown[1], grown[2], grown[3], grown[4], grown[5]);
}

}  // namespace doz::capture
