// Acknowledged delivery: every record goes to the subject through a JetStream stream and
// stays with the sink until the stream has acknowledged it.
//
// Each record is published asynchronously with a Nats-Msg-Id header (the record's origin,
// or an id of the sink's own for records without one) and its own acknowledgement time-out.
// The stream drops a re-sent message whose id it has seen within its duplicate window, so a
// record published twice is stored once. A record whose publish fails, whose
// acknowledgement reports an error or does not come in time, or that was still waiting when
// the connection was closed or replaced (the periodic close, the client giving up), is
// published again, on the new connection if there is one.
//
// At most a window of records (by count and by bytes) waits for acknowledgement: every
// source's records wait for room (waitForRoom) before they are offered. Several threads
// may find room at once and offer together, so an offer is taken up to twice the window;
// one beyond that (made without waiting, as after the bound of a stop) is dropped and
// counted as "stream_window_full".
//
// Threads: offer() may be called from any number of threads. The sink owns one thread, the
// re-sender: it follows the NatsConnection's current connection, takes back what was
// waiting on a closed or replaced one, and publishes again what needs it. nats.c calls the
// acknowledgement handler on its own thread.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "delivery/jetstream_stream.h"
#include "delivery/nats_connection.h"
#include "pipeline/metrics.h"
#include "pipeline/sink.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/random.h"
#include "util/result.h"

namespace doz::delivery {

class JetStreamSink final : public pipeline::Sink {
 public:
  struct Limits {
    size_t window_records = 4096;
    // Bytes of messages (payload, subject and id) waiting for acknowledgement. Half of the
    // client's reconnect buffer, so what is published while it reconnects always fits.
    size_t window_bytes = 4 * 1024 * 1024;
    // How long each publish waits for its acknowledgement before it is published again.
    int64_t ack_wait_millis = 5000;
  };

  // Ensures the stream (ensureStream) on the current connection and starts the re-sender.
  // Errors: those of checkStreamSettings and ensureStream; "no NATS connection" when there
  // is none. `nats`, `metrics`, `random` and `clock` must outlive the sink.
  static util::Result<std::unique_ptr<JetStreamSink>> create(NatsConnection& nats,
                                                             const JetStreamOptions& options,
                                                             pipeline::Metrics& metrics,
                                                             util::Random& random,
                                                             util::Clock& clock, Limits limits);
  static util::Result<std::unique_ptr<JetStreamSink>> create(NatsConnection& nats,
                                                             const JetStreamOptions& options,
                                                             pipeline::Metrics& metrics,
                                                             util::Random& random,
                                                             util::Clock& clock) {
    return create(nats, options, metrics, random, clock, Limits{});
  }
  // Stops the re-sender; records still unacknowledged are given up.
  ~JetStreamSink() override;
  JetStreamSink(const JetStreamSink&) = delete;
  JetStreamSink& operator=(const JetStreamSink&) = delete;

  pipeline::SinkKind kind() const override { return pipeline::SinkKind::JetStream; }
  bool wantsOrigin() const override { return true; }
  // Never waits. Accepted unless twice the window is full; a publish that fails at once is
  // kept for the re-sender.
  pipeline::Offered offer(record::Request&& request, pipeline::RecordOrigin origin) override;
  bool takesEncoding() const override { return true; }
  pipeline::Offered offerEncoded(std::span<const uint8_t> encoding,
                                 pipeline::RecordOrigin origin) override;
  bool waitsForRoom() const override { return true; }
  // Waits while the window is full or records wait to be published again (the connection
  // is away or the stream refuses them).
  bool waitForRoom(const std::stop_token& stop,
                   std::chrono::steady_clock::time_point until) override;
  bool waitForRoom(const std::stop_token& stop) { return waitForRoom(stop, kNoDeadline); }
  uint64_t settledThrough() const override {
    return settled_through_.load(std::memory_order_acquire);
  }
  // Waits until every record is acknowledged or the bound passes.
  uint64_t drain(int64_t timeout_nanos) override;
  // Waits until every record is acknowledged, or until no acknowledgement came for
  // `stall_nanos`.
  uint64_t drainAll(int64_t timeout_nanos, int64_t stall_nanos) override;
  std::string unavailableReason() const override;

 private:
  struct Context;
  struct AckRoute;
  struct InFlight {
    uint64_t sequence;
    uint32_t bytes;
  };

  JetStreamSink(NatsConnection& nats, const JetStreamOptions& options, pipeline::Metrics& metrics,
                util::Random& random, util::Clock& clock, Limits limits);
  // A route to `sink`, owned by `nats` (see AckRoute).
  static AckRoute* newAckRoute(NatsConnection& nats, JetStreamSink* sink);
  static void onAck(jsCtx* js, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure);
  void acknowledged(natsMsg* msg, const jsPubAck& ack);
  void refused(natsMsg* msg, const jsPubAckErr& error);
  util::Result<std::shared_ptr<Context>> newContext(std::shared_ptr<const NatsLink> link);
  void resendLoop(std::stop_token stop);
  void followConnection();
  void takeBack(Context& context);
  // Publishes again what waits; false when it could not (the caller pauses).
  bool resend();
  void settle(uint64_t sequence) DOZ_REQUIRES(mutex_);
  bool hasRoom() const DOZ_REQUIRES(mutex_);
  uint64_t waitSettled(int64_t timeout_nanos, int64_t stall_nanos);
  // Logs `text` unless the same text was logged less than a minute ago.
  void logThinned(const std::string& text);

  NatsConnection& nats_;
  const std::string subject_;
  const std::string stream_;
  pipeline::Metrics& metrics_;
  util::Clock& clock_;
  const Limits limits_;
  const std::string id_prefix_;  // of the ids the sink makes itself
  std::atomic<uint64_t> own_ids_{0};
  AckRoute* const route_;  // owned by nats_; see AckRoute

  // Lock order: route_->mutex, then mutex_, then log_mutex_.
  mutable util::Mutex mutex_;
  // Every unsettled message, whether nats.c holds it (published, waiting for its
  // acknowledgement) or the sink does (in retry_).
  std::unordered_map<natsMsg*, InFlight> in_flight_ DOZ_GUARDED_BY(mutex_);
  std::vector<natsMsg*> retry_ DOZ_GUARDED_BY(mutex_);
  size_t pending_bytes_ DOZ_GUARDED_BY(mutex_) = 0;
  uint64_t offered_ DOZ_GUARDED_BY(mutex_) = 0;
  // Settled flags of the records settled_through_+1 ... offered_.
  std::deque<bool> settled_ DOZ_GUARDED_BY(mutex_);
  std::atomic<uint64_t> settled_through_{0};           // written under mutex_
  int64_t last_ack_nanos_ DOZ_GUARDED_BY(mutex_) = 0;  // the clock's monotonic time
  std::shared_ptr<Context> context_ DOZ_GUARDED_BY(mutex_);
  std::condition_variable_any room_;  // settled records, emptied retry_
  std::condition_variable_any work_;  // something for the re-sender

  util::Mutex log_mutex_;
  std::unordered_map<std::string, int64_t> last_logged_ DOZ_GUARDED_BY(log_mutex_);  // text → when

  std::jthread resender_;  // declared last: stops before anything it uses goes away
};

}  // namespace doz::delivery
