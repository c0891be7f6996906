// One client connection, shared by the encoded connections made on it (encoded_conn.h).
//
// nats.c has one kind of connection and publishes raw bytes. Both encoded connections of one
// connect share one NatsLink, which destroys the client connection when the last user lets
// go, so a publisher holding a reference always holds a valid (possibly closed) connection.
#pragma once

#include <nats/nats.h>

#include <cstdint>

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

}  // namespace doz::delivery
