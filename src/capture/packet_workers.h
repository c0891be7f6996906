// The packet workers: a fixed pool that runs the packet path on queued segment batches, and
// the free list of batches between the capture reader and the workers.
//
// A worker hands each record over through the outlet, which waits while the sink has no
// room; the queue of kQueuedBatches then fills, and the reader's push waits in turn, so the
// reader stops taking frames and the kernel's capture buffer takes (and counts) the rest.
#pragma once

#include <stop_token>

#include "capture/packet_path.h"
#include "capture/segment_batch.h"
#include "capture/worker_pool.h"
#include "util/bounded_queue.h"

namespace doz::capture {

class PacketWorkers {
 public:
  // `env` must outlive the workers.
  explicit PacketWorkers(const PacketEnv& env);

  // An empty batch, recycled when one is free.
  SegmentBatch take();
  // Moves `batch` into the queue, waiting for room. False, with `batch` left as it was, once
  // finish() has begun or `release` is requested while waiting.
  bool push(SegmentBatch& batch, const std::stop_token& release = {}) {
    return pool_.push(batch, release);
  }
  // Processes what is queued, then joins the workers.
  void finish() { pool_.finish(); }

 private:
  util::BoundedQueue<SegmentBatch> free_;
  WorkerPool<SegmentBatch> pool_;  // declared last: its workers use free_
};

}  // namespace doz::capture
