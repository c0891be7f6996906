#include "delivery/nats_link_events.h"

#include <cinttypes>

#include "delivery/nats_discovered_servers.h"
#include "delivery/nats_options.h"
#include "delivery/nats_statistics.h"
#include "util/log.h"
#include "util/url_mask.h"

namespace doz::delivery {
namespace {

// The URL of the server the client is connected to (or was, or tries), its password hidden;
// empty when the client cannot say.
std::string connectedURL(natsConnection* conn) {
  char url[512] = "";
  if (natsConnection_GetConnectedUrl(conn, url, sizeof url) != NATS_OK) return {};
  return util::maskURL(url);
}

void onDisconnected(natsConnection* conn, void* closure) {
  (*static_cast<NatsEventsShare*>(closure))->disconnected(conn);
}
void onReconnected(natsConnection* conn, void* closure) {
  (*static_cast<NatsEventsShare*>(closure))->reconnected(conn);
}
void onClosed(natsConnection* conn, void* closure) {
  auto* share = static_cast<NatsEventsShare*>(closure);
  (*share)->closed(conn);
  delete share;
}

}  // namespace

natsStatus setLinkEventCallbacks(natsOptions* opts, NatsEventsShare* share) {
  natsStatus s = natsOptions_SetDisconnectedCB(opts, onDisconnected, share);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, onReconnected, share);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, onClosed, share);
  return s;
}

void NatsLinkEvents::adopt(natsConnection* conn) {
  util::MutexLock lock(mutex_);
  current_ = conn;
  out_bytes_at_loss_.reset();
  lost_at_ = 0;
  url_ = connectedURL(conn);
  if (metrics_ != nullptr) {
    const bool up = natsConnection_Status(conn) == NATS_CONN_STATUS_CONNECTED;
    metrics_->nats_connected.set(up ? 1 : 0);
  }
}

void NatsLinkEvents::detach() {
  util::MutexLock lock(mutex_);
  metrics_ = nullptr;
  current_ = nullptr;
}

void NatsLinkEvents::disconnected(natsConnection* conn) {
  // The lock is held to the end, log line included: once detach() returns, no callback is
  // still at work (the process may be on its way out, its logger with it).
  util::MutexLock lock(mutex_);
  if (metrics_ == nullptr || conn != current_) return;
  metrics_->nats_connected.set(0);
  out_bytes_at_loss_ = outBytes(conn);
  lost_at_ = clock_.monotonicNanos();
  // A connection closed on purpose (the periodic reconnect, the stop) is not lost.
  if (natsConnection_IsClosed(conn)) return;
  util::logf(
      "lost the NATS connection%s%s: reconnecting, records are buffered meanwhile (up to "
      "%d MiB)",
      url_.empty() ? "" : " to ", url_.c_str(), kNatsReconnectBufferBytes / (1024 * 1024));
}

void NatsLinkEvents::reconnected(natsConnection* conn) {
  util::MutexLock lock(mutex_);  // to the end, as in disconnected()
  if (metrics_ == nullptr || conn != current_) return;
  metrics_->nats_connected.set(1);
  metrics_->nats_reconnects.add();
  uint64_t buffered = 0;
  if (out_bytes_at_loss_) {
    const uint64_t now = outBytes(conn);
    buffered = now > *out_bytes_at_loss_ ? now - *out_bytes_at_loss_ : 0;
  }
  out_bytes_at_loss_.reset();
  const int64_t outage = lost_at_ > 0 ? clock_.monotonicNanos() - lost_at_ : 0;
  lost_at_ = 0;
  url_ = connectedURL(conn);
  addDiscoveredServers(conn);
  util::logf("reconnected to NATS%s%s after %.1fs: %" PRIu64 " bytes of records buffered meanwhile",
             url_.empty() ? "" : " at ", url_.c_str(), static_cast<double>(outage) / 1e9, buffered);
}

int64_t NatsLinkEvents::bytesSinceDisconnect(natsConnection* conn) {
  util::MutexLock lock(mutex_);
  if (conn != current_ || !out_bytes_at_loss_) return 0;
  const uint64_t now = outBytes(conn);
  return now > *out_bytes_at_loss_ ? static_cast<int64_t>(now - *out_bytes_at_loss_) : 0;
}

void NatsLinkEvents::closed(natsConnection* conn) {
  util::MutexLock lock(mutex_);
  if (metrics_ != nullptr && conn == current_) metrics_->nats_connected.set(0);
}

}  // namespace doz::delivery
