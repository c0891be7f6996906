// The live source: packets captured on one interface become published records.
//
// Threads started here, all owned by the call and joined before it returns:
//  - one reader per open libpcap handle: reads a packet, decodes the frame in place and, for
//    a TCP segment with data, copies the segment's addresses, ports, sequence number and
//    payload into the packet queue (kPacketQueueCapacity entries; the reader waits while it
//    is full, and the kernel's capture buffer then takes the overflow);
//  - a fixed pool of packet workers (one per core) that run processPacket on queued
//    segments, publishing through ctx.publish and counting in ctx.requestCount.
// The calling thread runs the periodic re-open and the drop report.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

#include "pipeline/source_context.h"
#include "util/result.h"

namespace doz::capture {

inline constexpr size_t kPacketQueueCapacity = 1000;

// Captures on ctx.config.Interface with ctx.config.Filter (SnapshotLen, Promiscuous), and
// closes and re-opens the capture every ResetLiveCaptureAfter (never when zero or less).
// Unless Quiet is set, every open logs "reading incoming HTTP requests on <if> <filter>".
// Returns an error with libpcap's own message when the first open or filter fails;
// otherwise runs until ctx.stop is requested, then returns Ok: the capture is closed, the
// segments already queued are processed, and every thread is joined. A failed re-open is
// logged, and retried at the next period.
//
// Counts in ctx.metrics: every frame read (packets), the kernel's and the interface's drops
// from libpcap's counts, summed over every handle of the run (each handle's last counts are
// read as it closes), and capture_open while a handle is open. While the drops grow, logs
// at most one line per 10 s: "capture dropped N frames in the last 10 s (kernel K,
// interface I)".
util::Status liveCapture(const pipeline::SourceContext& ctx);

// Feeds the packets of a savefile through the same packet path (reader, queue, worker pool)
// and returns once all of them are processed. ctx.config.Filter is installed unless empty.
// Errors carry libpcap's message (unreadable file, bad filter). For tests and benchmarks.
util::Status replaySavefile(const pipeline::SourceContext& ctx, const std::string& path);

}  // namespace doz::capture
