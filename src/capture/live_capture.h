// The live packet source: packets captured on one interface become published records.
//
// Threads started here, all owned by the call and joined before it returns:
//  - one reader per open libpcap handle (capture/packet_reader.h): reads packets in runs,
//    decodes each frame in place and queues the TCP segments with data for the workers
//    (kPacketQueueCapacity segments, in batches; the reader waits while the queue is full,
//    and the kernel's capture buffer then takes the overflow, counted as kernel drops);
//  - a fixed pool of packet workers (capture/packet_workers.h) that run processPacket on
//    queued segments and hand the records to ctx.outlet.
// The calling thread runs the periodic re-open and the drop report.
#pragma once

#include "pipeline/source_context.h"
#include "util/dead_letter_queue.h"
#include "util/result.h"

namespace doz::capture {

// Captures on ctx.config.Interface with ctx.config.Filter (SnapshotLen, Promiscuous), and
// closes and re-opens the capture every ResetLiveCaptureAfter (never when zero or less).
// Unless Quiet is set, every open logs "reading incoming HTTP requests on <if> <filter>".
// Returns an error with libpcap's own message when the first open or filter fails;
// otherwise runs until ctx.stop is requested, then returns Ok: the capture is closed, the
// segments already read are processed, and every thread is joined. A failed re-open is
// logged, and retried at the next period.
//
// A sink that makes sources wait (the acknowledged stream) holds the workers, whose queue
// then holds the reader; the kernel drops what comes meanwhile. A reader held so is let go
// at a re-open and at the stop: the segments it held are queued by the next reader, or
// before the run ends.
//
// Counts in ctx.metrics: every frame read (packets), the kernel's and the interface's drops
// from libpcap's counts, summed over every handle of the run (each handle's last counts are
// read as it closes), and capture_open while a handle is open. While the drops grow, logs
// at most one line per 10 s: "capture dropped N frames in the last 10 s (kernel K,
// interface I)".
// Segments of the sensor's own deliveries (util::sinkEndpoints()) are left out unread.
// With `dead_letters`, a segment that looks like a request but fails to parse is kept there
// (source the interface, position the frame's number among the frames of the run).
util::Status liveCapture(const pipeline::SourceContext& ctx,
                         util::DeadLetterQueue* dead_letters = nullptr);

// After the open of `device` failed: logs which interfaces there are when `device` is none of
// them (see missingInterfaceLine); nothing otherwise. A failed re-open does so by itself.
void logInterfacesWhenMissing(const std::string& device);

}  // namespace doz::capture
