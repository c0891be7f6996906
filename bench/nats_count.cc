// Counts the messages that reach a NATS subject, for the whole-process benchmarks.
//
//   nats_count URL SUBJECT EXPECTED IDLE_SECONDS
//
// Prints "ready" once subscribed, then, when EXPECTED messages have arrived or none arrived
// for IDLE_SECONDS, the count on one line, and exits 0 (1 when the count is short). The
// subscription has no pending limit, so a burst is counted rather than cut off as a slow
// consumer.
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::atomic<uint64_t> received{0};
std::atomic<int64_t> last_at{0};

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void*) {
  received.fetch_add(1, std::memory_order_relaxed);
  last_at.store(nowMillis(), std::memory_order_relaxed);
  natsMsg_Destroy(msg);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL SUBJECT EXPECTED IDLE_SECONDS\n", argv[0]);
    return 2;
  }
  const uint64_t expected = std::strtoull(argv[3], nullptr, 10);
  const int64_t idle_millis = std::atoll(argv[4]) * 1000;
  natsConnection* conn = nullptr;
  natsSubscription* sub = nullptr;
  if (natsConnection_ConnectTo(&conn, argv[1]) != NATS_OK ||
      natsConnection_Subscribe(&sub, conn, argv[2], onMessage, nullptr) != NATS_OK ||
      natsSubscription_SetPendingLimits(sub, -1, -1) != NATS_OK ||
      natsConnection_Flush(conn) != NATS_OK) {
    std::fprintf(stderr, "nats_count: cannot subscribe to %s on %s\n", argv[2], argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  last_at.store(nowMillis());
  while (received.load() < expected && nowMillis() - last_at.load() < idle_millis) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const uint64_t count = received.load();
  std::printf("%llu\n", static_cast<unsigned long long>(count));
  std::fflush(stdout);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(conn);
  return count >= expected ? 0 : 1;
}
