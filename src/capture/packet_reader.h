// The capture reader: reads frames from one capture handle, decodes each in place, and queues
// the TCP segments that carry data for the packet workers.
#pragma once

#include <cstdint>
#include <stop_token>

#include "capture/capture_handle.h"
#include "capture/drop_report.h"
#include "capture/packet_workers.h"
#include "capture/segment_batch.h"
#include "pipeline/metrics.h"
#include "util/clock.h"
#include "util/result.h"

namespace doz::capture {

struct ReadTokens {
  // Requested: read no more frames.
  std::stop_token stop;
  // Requested: stop waiting for room in the workers' queue as well (the segments not queued
  // stay in the held batch).
  std::stop_token release;
};

// Reads `handle` until it ends, `tokens.stop` is requested, or the workers take no more.
// Segments are queued in batches: a batch goes when full, when a live read finds nothing
// ready, and at the end. `held` is the batch in hand: queued first when it holds segments,
// and left holding what could not be queued when the wait for room was released.
// Every frame read advances `frame_number` (the number of the last frame read before this
// handle), and is counted in metrics.packets as its batch goes. A read error ends a capture
// file with libpcap's text (after the segments before it are queued); on a live handle it is
// retried after a pause. With a tally, adds the handle's drop counts to the run's as they
// grow, at most once a second.
util::Status readLoop(CaptureHandle& handle, PacketWorkers& workers, SegmentBatch& held,
                      util::Clock& clock, pipeline::Metrics& metrics, DropTally* tally,
                      uint64_t& frame_number, const ReadTokens& tokens);

}  // namespace doz::capture
