// Places of the lines of a replayed log file, by which a sink that de-duplicates names their
// records. The file's identity (util/file_identity.h) is what survives renames and restarts.
#pragma once

#include <cstdint>

#include "pipeline/outlet.h"
#include "util/file_identity.h"

namespace doz::logs {

class ReplayOrigins {
 public:
  // Reads the identity of the open file `fd`.
  explicit ReplayOrigins(int fd);
  // The place of the line whose first byte is at `offset`.
  pipeline::SourcePlace at(uint64_t offset) const { return pipeline::SourcePlace{&file_, offset}; }

 private:
  util::FileIdentity file_;
};

}  // namespace doz::logs
