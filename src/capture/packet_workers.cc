#include "capture/packet_workers.h"

#include <utility>

#include "util/log.h"

namespace doz::capture {
namespace {

// The workers beyond the first join in while this many batches wait: a load that one
// worker keeps up with stays on that worker, with no second thread contending for the
// sink's and the log's locks or being woken for a batch or two; a burst, or a capture file
// read faster than one worker goes, brings in the rest well before the queue is full.
constexpr size_t kHelperBacklog = kQueuedBatches / 2;

bool reassembles(const PacketEnv& env) {
  return env.ctx.config.Reassemble &&
         (env.protocol == Protocol::Http || env.protocol == Protocol::Ajp13);
}

// Batches kept for reuse: those the queue can hold, and those the workers and the reader
// hold; reassembling, each lane has its own queue and a batch filling for it.
size_t freeBatches(const PacketEnv& env) {
  const size_t threads = WorkerPool<SegmentBatch>::defaultThreads();
  return reassembles(env) ? (kQueuedBatches + 3) * threads + 2 : kQueuedBatches + 2 * threads + 2;
}

}  // namespace

PacketWorkers::PacketWorkers(const PacketEnv& env) : env_(env), free_(freeBatches(env)) {
  if (env.ctx.config.Reassemble && !reassembles(env)) {
    util::logLine(
        "-reassemble reads HTTP/1.x and AJP13 streams: this protocol is read segment by "
        "segment");
  }
  if (reassembles(env)) {
    lanes_ = std::make_unique<FlowLanes>(env, flowLimitsOf(env.ctx.config), free_);
    return;
  }
  pool_.emplace(
      WorkerPool<SegmentBatch>::defaultThreads(), kQueuedBatches,
      [this, &env](SegmentBatch&& batch) {
        for (size_t i = 0; i < batch.count; ++i) {
          const CapturedSegment& segment = batch.segments[i];
          processPacket(env, segment.view(batch.bytes), segment.created_at, segment.frame_number);
        }
        batch.clear();
        (void)free_.tryPush(std::move(batch));
      },
      kHelperBacklog);
}

void PacketWorkers::finish() {
  if (lanes_ != nullptr) {
    lanes_->finish(env_.file != nullptr);
  } else {
    pool_->finish();
  }
}

SegmentBatch PacketWorkers::take() {
  if (auto batch = free_.tryPop()) return std::move(*batch);
  SegmentBatch batch;
  batch.segments.resize(kBatchSize);
  batch.bytes.reserve(kBatchBytes);
  return batch;
}

}  // namespace doz::capture
