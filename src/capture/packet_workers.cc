#include "capture/packet_workers.h"

#include <utility>

namespace doz::capture {
namespace {

// The workers beyond the first join in while this many batches wait: a load that one
// worker keeps up with stays on that worker, with no second thread contending for the
// sink's and the log's locks or being woken for a batch or two; a burst, or a capture file
// read faster than one worker goes, brings in the rest well before the queue is full.
constexpr size_t kHelperBacklog = kQueuedBatches / 2;

}  // namespace

PacketWorkers::PacketWorkers(const PacketEnv& env)
    : free_(kQueuedBatches + 2 * WorkerPool<SegmentBatch>::defaultThreads() + 2),
      pool_(
          WorkerPool<SegmentBatch>::defaultThreads(), kQueuedBatches,
          [this, &env](SegmentBatch&& batch) {
            for (size_t i = 0; i < batch.count; ++i) {
              const CapturedSegment& segment = batch.segments[i];
              processPacket(env, segment.view(batch.bytes), segment.created_at,
                            segment.frame_number);
            }
            batch.clear();
            (void)free_.tryPush(std::move(batch));
          },
          kHelperBacklog) {}

SegmentBatch PacketWorkers::take() {
  if (auto batch = free_.tryPop()) return std::move(*batch);
  SegmentBatch batch;
  batch.segments.resize(kBatchSize);
  batch.bytes.reserve(kBatchBytes);
  return batch;
}

}  // namespace doz::capture
