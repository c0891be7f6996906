// The capture-file source: the frames of a pcap or pcapng file become published records.
#pragma once

#include <string>

#include "pipeline/source_context.h"
#include "util/dead_letter_queue.h"
#include "util/result.h"

namespace doz::capture {

// Reads the frames of `path` (pcap or pcapng, any link type the frame decoder knows) through
// the same reader, queue and packet workers as live capture; CreatedAt is each frame's own
// time stamp. ctx.config.Filter is installed as the BPF filter unless empty. Unless Quiet is
// set, logs "reading HTTP requests from <path> <filter>" first.
//
// Reading goes as fast as the records leave: while the sink has no room (the acknowledged
// stream's window is full), the workers wait, and reading waits for them, so every request
// of the file is handed over.
//
// The path may name a named pipe (or a device): its frames are read as a writer sends them,
// until the writer closes it; a wait for the writer or for its bytes ends at ctx.stop.
//
// Returns once every frame read has been processed (at the end of the file, or soon after
// ctx.stop is requested). Errors, each "<path>: <libpcap's text>": the file cannot be opened
// or is not a capture (nothing is read), or it ends inside a frame (every frame before the
// cut has been processed); a bad filter returns libpcap's text alone.
// With `dead_letters`, a segment that looks like a request but fails to parse is kept there,
// with the path as source and the frame's number in the file as position. Each record's
// place is the file's identity (util/file_identity.h) and its frame's number, so a file read
// again gives its records the same names in a sink that keeps them.
util::Status pcapFileCapture(const pipeline::SourceContext& ctx, const std::string& path,
                             util::DeadLetterQueue* dead_letters = nullptr);

}  // namespace doz::capture
