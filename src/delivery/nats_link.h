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
#include <string>
#include <string_view>
#include <vector>

#include "delivery/nats_errors.h"
#include "settings/config.h"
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
// servers once more. The password never appears in an error text.
util::Result<natsConnection*> openNatsConnection(const settings::Config& config,
                                                 bool explain_failure);

}  // namespace doz::delivery
