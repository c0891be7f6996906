#include "logs/replay_origins.h"

namespace doz::logs {

ReplayOrigins::ReplayOrigins(int fd) {
  // Without an identity the records still get names of this file's offsets, just not ones
  // that tell it from another file.
  if (auto identity = util::readFileIdentity(fd)) file_ = *identity;
}

}  // namespace doz::logs
