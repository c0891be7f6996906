// Names for the lines of a log file, for a sink that de-duplicates (Sink::wantsOrigin).
// The file's identity (util/file_identity.h) is what survives renames and restarts.
#pragma once

#include <cstdint>

#include "pipeline/sink.h"
#include "util/file_identity.h"

namespace doz::logs {

// Names the records of one replayed file for a sink that wants origins (Sink::wantsOrigin);
// for any other sink it reads nothing and every origin is empty.
class ReplayOrigins {
 public:
  ReplayOrigins(const pipeline::Sink& sink, int fd);
  // The origin of the line whose first byte is at `offset`; valid until the next call.
  pipeline::RecordOrigin at(uint64_t offset) {
    if (!named_) return {};
    return pipeline::RecordOrigin{namer_.name(file_, offset)};
  }

 private:
  bool named_ = false;
  util::FileIdentity file_;
  util::PositionNamer namer_;
};

}  // namespace doz::logs
