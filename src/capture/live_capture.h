// The packet sources: packets captured on one interface, or read from a capture file, become
// published records.
//
// Threads started here, all owned by the call and joined before it returns:
//  - one reader per open libpcap handle (for a capture file, the calling thread): reads
//    packets in runs, decodes each frame in place and, for a TCP segment with data, copies
//    the segment's addresses, ports, sequence number and payload into the packet queue
//    (kPacketQueueCapacity entries, handed over in batches; the reader waits while it is
//    full, and the kernel's capture buffer then takes the overflow); it counts every frame
//    read in ctx.metrics.packets;
//  - a fixed pool of packet workers (one per core) that run processPacket on queued
//    segments, publishing through ctx.publish and counting in ctx.requestCount.
// The calling thread runs the periodic re-open and the drop report.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

#include "pipeline/source_context.h"
#include "util/dead_letter_queue.h"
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
// With `dead_letters`, a segment that looks like a request but fails to parse is kept there
// (source the interface, position the frame's number among the frames of the run).
util::Status liveCapture(const pipeline::SourceContext& ctx,
                         util::DeadLetterQueue* dead_letters = nullptr);

// The capture-file source: reads the frames of `path` (pcap or pcapng, any link type the
// frame decoder knows) as fast as the packet path takes them, through the same reader,
// queue and worker pool as live capture; CreatedAt is each frame's own time stamp.
// ctx.config.Filter is installed as the BPF filter unless empty. Unless Quiet is set, logs
// "reading HTTP requests from <path> <filter>" first. Returns once every frame read has
// been processed (at the end of the file, or soon after ctx.stop is requested). Errors,
// each "<path>: <libpcap's text>": the file cannot be opened or is not a capture (nothing
// is read), or it ends inside a frame (every frame before the cut has been processed);
// a bad filter returns libpcap's text alone.
// With `dead_letters`, as for live capture, with the path as source and the frame's number
// in the file as position. For a sink that wants origins (Sink::wantsOrigin) each record is
// named by the file's identity (util/file_identity.h) and its frame's number, so a file
// read again yields the same names.
util::Status pcapFileCapture(const pipeline::SourceContext& ctx, const std::string& path,
                             util::DeadLetterQueue* dead_letters = nullptr);

}  // namespace doz::capture
