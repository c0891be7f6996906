// The NATS side of delivery: the client connection with its protobuf and JSON encodings, the
// flag that says whether publishing is possible, the error queue from publishers to the
// watchdog, the watchdog that logs errors and reconnects after the connection was closed for
// good, and the optional periodic close.
//
// Owned by the application and built once at start-up; the NATS sink and the JSON side
// channel (fingerprints, dead letters) publish through it.
//
// Threads owned:
//   - the watchdog (startWatchdog): pops errors_, logs new ones, replaces the connections;
//   - the periodic close (startPeriodicReconnect): closes the current connection.
// publish() and publishJSON() may be called from any number of threads at once. The
// destructor stops and joins both threads; no publisher may be running then.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "delivery/encoded_conn.h"
#include "delivery/nats_errors.h"
#include "delivery/nats_link_events.h"
#include "delivery/nats_options.h"
#include "pipeline/metrics.h"
#include "util/bounded_queue.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/result.h"

namespace doz::delivery {

// Registers the "protobuf" encoder; once, right after option parsing.
void registerProtobufEncoder();

class NatsConnection {
 public:
  // `metrics` and `clock` must outlive the object. Nothing is opened yet.
  NatsConnection(NatsOptions options, pipeline::Metrics& metrics, util::Clock& clock);
  ~NatsConnection();
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;

  // Opens a new connection with its protobuf and JSON encodings, replaces the current ones
  // and sets connected(). The error text is the client's own; a failure to reach any server
  // is explained by the cause of the last failed dial.
  util::Status connect();

  // After connect() failed to reach any server: a line on what to check, or empty ("no NATS
  // server answers at 127.0.0.1:4222: check -nats-url, or start nats-server").
  std::string failureHint() DOZ_EXCLUDES(connect_mutex_);

  // Background tasks; each at most once.
  void startWatchdog();
  void startPeriodicReconnect(int64_t period_nanos);

  // Whether publishing is possible (cleared when a publish found the connection closed).
  bool connected() const { return connected_.load(std::memory_order_acquire); }

  // Publishes one protobuf-encoded record on `subject` (a NUL-terminated string). On a
  // client error, queues it for the watchdog (waiting for room) and, for the closed-connection
  // error, clears connected(); returns false then. Does nothing and returns false while
  // there is no connection.
  bool publish(const char* subject, std::span<const uint8_t> payload);

  // Hands a publish failure of a client call made outside publish() (the JetStream sink's)
  // to the watchdog, as publish() does with its own: the closed-connection error clears
  // connected() so that the connection is made again. Never waits: when the watchdog has
  // an error to handle already, this one is not queued (the caller reports again at its
  // next failure). Call on the thread that made the failed call, right after it.
  // `generation` is that of the link the call used.
  void reportFailure(natsStatus status, uint64_t generation);

  // Publishes a JSON document on the JSON connection; fails when there is none.
  util::Status publishJSON(std::string_view subject, std::string_view json);

  // Flushes what the client still buffers, waiting at most the bound. False when the bound
  // expired or there is no open connection.
  bool flush(int64_t timeout_nanos);

  // Bytes the client holds for sending (0 without a connection): while it reconnects, the
  // payload bytes published since it lost the connection; otherwise its buffered count.
  int64_t bufferedBytes() const;

  // The current connection, or null (for the JetStream sink, which publishes on it itself).
  std::shared_ptr<const EncodedConn> current() const { return proto_conn_.load(); }

  // Keeps `closure` until this object goes, after its connections: for the closure of a
  // client callback that may still run after its user has gone (the JetStream sink's
  // acknowledgement route). Thread-safe.
  void keepUntilClosed(std::shared_ptr<void> closure) DOZ_EXCLUDES(kept_mutex_);

 private:
  util::Status connect(bool explain);
  void queueFailure(natsStatus status, uint64_t generation, bool wait_for_room);
  void watchdogLoop(std::stop_token stop);
  void periodicReconnectLoop(std::stop_token stop, int64_t period_nanos);
  const EncodedConn* currentProtoConn();

  const NatsOptions options_;
  pipeline::Metrics& metrics_;
  util::Clock& clock_;
  // Keeps nats_connected at the client's own state; detached by the destructor.
  const std::shared_ptr<NatsLinkEvents> events_;

  std::atomic<bool> connected_{false};
  // Declared before the connections, so it is freed after them.
  util::Mutex kept_mutex_;
  std::vector<std::shared_ptr<void>> kept_ DOZ_GUARDED_BY(kept_mutex_);
  std::atomic<std::shared_ptr<const EncodedConn>> proto_conn_;
  std::atomic<std::shared_ptr<const EncodedConn>> json_conn_;
  // Bumped after every store to proto_conn_, so a publisher can keep its own reference and
  // reload it only when it changed (no shared reference-count traffic per record).
  std::atomic<uint64_t> proto_version_{0};
  std::atomic<uint64_t> generation_{0};                      // of the last connection made
  util::Mutex connect_mutex_;                                // serialises connect()
  std::string failure_hint_ DOZ_GUARDED_BY(connect_mutex_);  // of the last connect()

  // Room for exactly one error: publishers wait while the watchdog is busy (for instance in
  // its reconnect loop), so errors are never piled up.
  util::BoundedQueue<NatsError> errors_{1};

  // No two of the locks (connect_mutex_, kept_mutex_, the queue's own) are held together.
  // Declared last: they stop (and are joined) before anything they use goes away.
  std::jthread periodic_reconnect_;
  std::jthread watchdog_;
};

}  // namespace doz::delivery
