// The packet workers: a fixed pool that runs the packet path on queued segment batches, and
// the free list of batches between the capture reader and the workers.
//
// A worker hands each record over through the outlet, which waits while the sink has no
// room; the queue of kQueuedBatches then fills, and the reader's push waits in turn, so the
// reader stops taking frames and the kernel's capture buffer takes (and counts) the rest.
//
// With -reassemble (HTTP or AJP13), the workers are FlowLanes: each TCP stream is read in order by
// one of them, and the segments that open or end a connection (SYN, FIN, RST) are queued
// too, data or not.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "capture/flow_lanes.h"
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
  // Whether a decoded frame is queued: a segment with data, or (reassembling) one that opens
  // or ends a connection.
  bool wants(const DecodedFrame& frame) const {
    if (lanes_ == nullptr) return carriesPayload(frame);
    return frame.has_tcp &&
           (!frame.payload.empty() || frame.payload_missing != 0 ||
            (frame.tcp_flags & (tcp_flag::kSyn | tcp_flag::kFin | tcp_flag::kRst)) != 0);
  }
  // Whether segments are collected here (reassembling) rather than in the reader's batch.
  bool collects() const { return lanes_ != nullptr; }
  // Reassembling: copies the frame's segment into its lane's batch; true when that is full.
  bool collect(const DecodedFrame& frame, int64_t time, uint64_t number) {
    return lanes_->collect(frame, time, number);
  }
  // Moves `batch` into the queue, waiting for room. False, with `batch` left as it was, once
  // finish() has begun or `release` is requested while waiting. (Reassembling, what could
  // not be queued waits inside instead, `batch` is not used: see FlowLanes::push.)
  bool push(SegmentBatch& batch, const std::stop_token& release = {}) {
    return lanes_ != nullptr ? lanes_->push(release) : pool_->push(batch, release);
  }
  // Processes what is queued, then joins the workers. Reassembling a capture file, logs the
  // reassembly's summary line.
  void finish();

 private:
  const PacketEnv& env_;
  util::BoundedQueue<SegmentBatch> free_;
  // One of the two: declared last, since their workers use free_.
  std::optional<WorkerPool<SegmentBatch>> pool_;
  std::unique_ptr<FlowLanes> lanes_;
};

}  // namespace doz::capture
