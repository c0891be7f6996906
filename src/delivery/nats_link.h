// The NATS client connection and the encoded connections made on it.
//
// nats.c has one kind of connection and publishes raw bytes; an encoded connection here is
// a thin pair of an encoder name ("protobuf" for records, "json" for fingerprint
// documents) and the shared client connection. Both encoded connections of one connect
// share one NatsLink, which destroys the client connection when the last user lets go, so
// a publisher holding a reference always holds a valid (possibly closed) connection.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/nats_errors.h"
#include "pipeline/metrics.h"
#include "settings/config.h"
#include "util/mutex.h"
#include "util/result.h"

namespace doz::delivery {

class NatsLink {
 public:
  NatsLink(natsConnection* conn, uint64_t generation) : conn_(conn), generation_(generation) {}
  ~NatsLink() { natsConnection_Destroy(conn_); }
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  natsConnection* conn() const { return conn_; }
  uint64_t generation() const { return generation_; }
  // Closes the connection for good; later publishes fail with "nats: connection closed".
  // Closing twice has no effect. Thread-safe.
  void close() const { natsConnection_Close(conn_); }
  bool closed() const { return natsConnection_IsClosed(conn_); }

 private:
  natsConnection* const conn_;  // owned
  const uint64_t generation_;
};

struct EncodedConn {
  std::string encoder;
  std::shared_ptr<const NatsLink> link;
};

// Where the client's connection events go: the connected gauge and the reconnect count,
// for the owner's current connection only (a replaced connection that closes late changes
// nothing). The client calls back on its own thread, possibly after the owner is gone, so
// every connection holds a share of this object and the owner detaches it when it goes.
// Lock order: mutex_, then the client's own connection lock.
class NatsLinkEvents {
 public:
  explicit NatsLinkEvents(pipeline::Metrics* metrics) : metrics_(metrics) {}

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
  util::Mutex mutex_;
  pipeline::Metrics* metrics_ DOZ_GUARDED_BY(mutex_);  // null once detached
  // Compared, and read for counts.
  natsConnection* current_ DOZ_GUARDED_BY(mutex_) = nullptr;
  // The client's count of published payload bytes when current_ was lost.
  std::optional<uint64_t> out_bytes_at_loss_ DOZ_GUARDED_BY(mutex_);
  // When current_ was lost (steady clock, nanoseconds); 0 while it is not.
  int64_t lost_at_ DOZ_GUARDED_BY(mutex_) = 0;
  // The URL of the server current_ is (or was last) connected to, its password hidden.
  std::string url_ DOZ_GUARDED_BY(mutex_);
};

// The encoder registry. "json" is always there; "protobuf" once registered. Thread-safe.
void registerEncoder(std::string_view name);
// Fails with "no encoder registered for '<name>'" for an unknown encoder, and with
// "nats: connection closed" when the connection is already closed.
util::Result<std::shared_ptr<const EncodedConn>> newEncodedConn(
    std::shared_ptr<const NatsLink> link, std::string_view encoder);

// NatsURL split at commas, blanks around each part removed, empty parts dropped.
std::vector<std::string> splitServers(std::string_view url);

// The trusted CA file's contents. Errors: "open <path>: <cause>" / "read <path>: <cause>".
util::Result<std::string> readCAFile(const std::string& path);

// Connects with the options the settings choose (servers, credentials, CA) and the fixed
// client settings. On failure the error text is the client's; with `explain_failure`, a
// failure to reach any server is explained by the cause of the last failed dial ("dial tcp
// 127.0.0.1:4222: connect: connection refused", "... i/o timeout"), found by trying the
// servers once more; `hint` (when given) then receives a line on what to check ("no NATS
// server answers at 127.0.0.1:4222: check -nats-url, or start nats-server"), or nothing.
// The password never appears in an error text. With `events`, the connection's
// disconnects, reconnects and close are reported to it.
//
// Every server's endpoint, and those of the servers the client learns of, are added to
// util::sinkEndpoints() before the client may dial them, so a live capture never reads the
// client's own traffic (which carries the password in plain text).
util::Result<natsConnection*> openNatsConnection(const settings::Config& config,
                                                 bool explain_failure,
                                                 std::shared_ptr<NatsLinkEvents> events = nullptr,
                                                 std::string* hint = nullptr);

}  // namespace doz::delivery
