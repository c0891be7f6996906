// Where the client's connection events go: the connected gauge and the reconnect count,
// for the owner's current connection only (a replaced connection that closes late changes
// nothing). The client calls back on its own thread, possibly after the owner is gone, so
// every connection holds a share of this object and the owner detaches it when it goes.
// Lock order: mutex_, then the client's own connection lock.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pipeline/metrics.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace doz::delivery {

class NatsLinkEvents {
 public:
  // `clock` times the outages; it must outlive every connection that reports here.
  NatsLinkEvents(pipeline::Metrics* metrics, util::Clock& clock)
      : clock_(clock), metrics_(metrics) {}

  // `conn` becomes the current connection; the gauge shows its state as of now.
  void adopt(natsConnection* conn);
  // The owner is gone: later events report nothing, and a callback at work has finished
  // (its log line included) when this returns.
  void detach();

  // The client's callbacks (disconnected, reconnected, closed), for `conn`. A loss of the
  // current connection logs "lost the NATS connection to <url>: reconnecting, records are
  // buffered meanwhile (up to 8 MiB)" (not when it was closed on purpose), and its return
  // "reconnected to NATS at <url> after 4.2s: <N> bytes of records buffered meanwhile".
  void disconnected(natsConnection* conn);
  void reconnected(natsConnection* conn);
  void closed(natsConnection* conn);

  // While the current connection `conn` is lost: the payload bytes the client has taken
  // since it noticed (what its reconnect buffer holds, without the protocol's framing).
  // 0 otherwise. The client's own buffered count leaves that buffer out.
  int64_t bytesSinceDisconnect(natsConnection* conn);

 private:
  util::Clock& clock_;
  util::Mutex mutex_;
  pipeline::Metrics* metrics_ DOZ_GUARDED_BY(mutex_);  // null once detached
  // Compared, and read for counts.
  natsConnection* current_ DOZ_GUARDED_BY(mutex_) = nullptr;
  // The client's count of published payload bytes when current_ was lost.
  std::optional<uint64_t> out_bytes_at_loss_ DOZ_GUARDED_BY(mutex_);
  // When current_ was lost (the clock's monotonic nanoseconds); 0 while it is not.
  int64_t lost_at_ DOZ_GUARDED_BY(mutex_) = 0;
  // The URL of the server current_ is (or was last) connected to, its password hidden.
  std::string url_ DOZ_GUARDED_BY(mutex_);
};

// The closure of one connection's callbacks: a share of the events object. The client calls
// the closed callback exactly once for a connection that was made, last of its callbacks,
// and none for a connect that failed; the share is deleted there.
using NatsEventsShare = std::shared_ptr<NatsLinkEvents>;

// Points the client's disconnected, reconnected and closed callbacks of `opts` at `*share`.
// Once a connection is made with `opts`, the share belongs to it (the caller releases it).
natsStatus setLinkEventCallbacks(natsOptions* opts, NatsEventsShare* share);

}  // namespace doz::delivery
