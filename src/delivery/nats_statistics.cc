#include "delivery/nats_statistics.h"

namespace doz::delivery {

uint64_t outBytes(natsConnection* conn) {
  natsStatistics* stats = nullptr;
  if (natsStatistics_Create(&stats) != NATS_OK) return 0;
  uint64_t in_msgs = 0, in_bytes = 0, out_msgs = 0, out_bytes = 0, reconnects = 0;
  if (natsConnection_GetStats(conn, stats) != NATS_OK ||
      natsStatistics_GetCounts(stats, &in_msgs, &in_bytes, &out_msgs, &out_bytes, &reconnects) !=
          NATS_OK) {
    out_bytes = 0;
  }
  natsStatistics_Destroy(stats);
  return out_bytes;
}

}  // namespace doz::delivery
