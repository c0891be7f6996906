// The capture workers when TCP streams are reassembled: one lane per worker, each a thread
// with its own queue and its own FlowTable. Segments go to a lane by a hash of their
// connection, so both directions of a connection are read, in order, by one thread, and no
// flow's state is ever shared.
//
// The bounds of all flows (flows kept, waiting bytes, unfinished head bytes) are shared out
// evenly among the lanes. Every ten seconds at most, a lane that sees the losses of the run
// grow logs one line with what grew.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "capture/flow_table.h"
#include "capture/packet_path.h"
#include "capture/segment_batch.h"
#include "capture/worker_pool.h"
#include "util/bounded_queue.h"
#include "util/mutex.h"

namespace doz::capture {

// The limits of the run's settings.
FlowLimits flowLimitsOf(const settings::Config& config);

// Logs the frame ledger of the run: the frames read and what became of each (one line).
void logLedger(const pipeline::Metrics& metrics);

class FlowLanes {
 public:
  // `env` and `free` (where emptied batches go back) must outlive the lanes.
  FlowLanes(const PacketEnv& env, const FlowLimits& limits, util::BoundedQueue<SegmentBatch>& free);
  ~FlowLanes();
  FlowLanes(const FlowLanes&) = delete;
  FlowLanes& operator=(const FlowLanes&) = delete;

  // Copies the segment of `frame` (read at `time`, numbered `number`) into the batch filling
  // for its lane. True when that batch is full (time to push). Called by the one reader.
  bool collect(const DecodedFrame& frame, int64_t time, uint64_t number);
  // Queues what was collected, each lane's batch in its lane's queue, waiting for room. True
  // when all of it was queued; false once finish() has begun or `release` was requested while
  // waiting: what could not be queued then waits here, to be queued first on the next push
  // or at finish(). Called by one thread at a time.
  bool push(const std::stop_token& release) { return pushWaiting(release); }
  // Queues what waits, lets each lane read what is queued, gives up every gap (what waited
  // behind one is read), forgets every flow and joins the lanes. With `summary`, logs one
  // line with what the run counted. Idempotent.
  void finish(bool summary);

 private:
  struct Lane;
  // The batch filling for the lane of `key`'s connection.
  SegmentBatch& fillingFor(const FlowKey& key);
  void reportLosses();
  bool pushWaiting(const std::stop_token& release);

  const PacketEnv& env_;
  util::BoundedQueue<SegmentBatch>& free_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  bool finished_ = false;
  // The loss line: at most one per period, written by whichever lane gets there first.
  std::atomic<int64_t> next_report_{0};
  util::Mutex report_mutex_;
  std::array<uint64_t, 6> reported_ DOZ_GUARDED_BY(report_mutex_){};
};

}  // namespace doz::capture
