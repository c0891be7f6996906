#include "delivery/nats_connection.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "delivery/nats_dial.h"
#include "delivery/nats_encoders.h"
#include "util/log.h"
#include "util/url_mask.h"

namespace doz::delivery {
namespace {

// How long the watchdog waits for an error before it looks at its stop request.
constexpr auto kWatchdogPoll = std::chrono::milliseconds(100);
constexpr int64_t kReconnectPauseNanos = 1'000'000'000;
constexpr int64_t kMaxFlushMillis = 24LL * 3600 * 1000;

// Each publishing thread's reference to the current protobuf connection of one
// NatsConnection, reloaded when the connection was replaced. It may briefly keep a replaced
// connection alive.
struct ConnCache {
  const void* owner = nullptr;
  uint64_t version = 0;
  std::shared_ptr<const EncodedConn> conn;
};
thread_local ConnCache conn_cache;

}  // namespace

void registerProtobufEncoder() { registerEncoder("protobuf"); }

NatsConnection::NatsConnection(NatsOptions options, pipeline::Metrics& metrics, util::Clock& clock)
    : options_(std::move(options)),
      metrics_(metrics),
      clock_(clock),
      events_(std::make_shared<NatsLinkEvents>(&metrics, clock)) {}

NatsConnection::~NatsConnection() {
  periodic_reconnect_.request_stop();
  watchdog_.request_stop();
  errors_.close();  // a publisher still running must not wait for room
  if (periodic_reconnect_.joinable()) periodic_reconnect_.join();
  if (watchdog_.joinable()) watchdog_.join();
  if (conn_cache.owner == this) conn_cache = ConnCache{};
  events_->detach();  // the client may still call back after the metrics are gone
}

const EncodedConn* NatsConnection::currentProtoConn() {
  const uint64_t version = proto_version_.load(std::memory_order_acquire);
  if (conn_cache.owner != this || conn_cache.version != version) {
    conn_cache.conn = proto_conn_.load();
    conn_cache.version = version;
    conn_cache.owner = this;
  }
  return conn_cache.conn.get();
}

util::Status NatsConnection::connect() { return connect(true); }

util::Status NatsConnection::connect(bool explain) {
  util::MutexLock lock(connect_mutex_);
  util::Result<natsConnection*> conn =
      openNatsConnection(options_, explain, events_, &failure_hint_);
  if (!conn) return conn.error();
  events_->adopt(*conn);
  auto link = std::make_shared<const NatsLink>(*conn, generation_.load() + 1);
  auto proto = newEncodedConn(link, "protobuf");
  if (!proto) return util::makeError("Encoded Connection: " + proto.message(), proto.kind());
  auto json = newEncodedConn(link, "json");
  if (!json) return util::makeError("Encoded Connection: " + json.message(), json.kind());
  // A replaced connection is closed once its last publisher lets go of it.
  const bool first = generation_.load() == 0;
  generation_.store(link->generation());
  proto_conn_.store(std::move(*proto));
  proto_version_.fetch_add(1, std::memory_order_release);
  json_conn_.store(std::move(*json));
  connected_.store(true);
  if (!first) metrics_.nats_reconnects.add();
  return {};
}

std::string NatsConnection::failureHint() {
  util::MutexLock lock(connect_mutex_);
  return failure_hint_;
}

void NatsConnection::keepUntilClosed(std::shared_ptr<void> closure) {
  util::MutexLock lock(kept_mutex_);
  kept_.push_back(std::move(closure));
}

void NatsConnection::startWatchdog() {
  if (watchdog_.joinable()) return;
  watchdog_ = std::jthread([this](std::stop_token stop) { watchdogLoop(stop); });
}

void NatsConnection::startPeriodicReconnect(int64_t period_nanos) {
  if (period_nanos <= 0 || periodic_reconnect_.joinable()) return;
  periodic_reconnect_ = std::jthread(
      [this, period_nanos](std::stop_token stop) { periodicReconnectLoop(stop, period_nanos); });
}

void NatsConnection::watchdogLoop(std::stop_token stop) {
  std::optional<NatsError> remembered;
  while (!stop.stop_requested()) {
    std::optional<NatsError> error = errors_.popFor(kWatchdogPoll);
    if (!error) continue;
    if (!remembered || !sameError(*remembered, *error)) {
      util::logLine(error->text);
      remembered = *error;
    }
    if (error->code != NatsErrorCode::ConnectionClosed) continue;
    // A late error of a connection that has been replaced already: the current one is fine,
    // only the flag its publisher cleared needs restoring.
    std::shared_ptr<const EncodedConn> current = proto_conn_.load();
    if (current && current->link->generation() != error->generation && !current->link->closed()) {
      connected_.store(true);
      continue;
    }
    while (!stop.stop_requested()) {
      util::logf("Reconnecting to NATS at %s\n", util::maskURLList(options_.url).c_str());
      if (connect(false)) break;
      if (!clock_.sleepFor(kReconnectPauseNanos, stop)) return;
    }
  }
}

void NatsConnection::periodicReconnectLoop(std::stop_token stop, int64_t period) {
  int64_t next = clock_.monotonicNanos() + period;
  while (clock_.sleepFor(next - clock_.monotonicNanos(), stop)) {
    if (options_.trace) util::logLine("reconnecting to NATS");
    if (std::shared_ptr<const EncodedConn> conn = proto_conn_.load()) conn->link->close();
    // Fixed rate; ticks missed while busy are dropped, not made up.
    const int64_t now = clock_.monotonicNanos();
    next += period;
    while (next <= now) next += period;
  }
}

bool NatsConnection::publish(const char* subject, std::span<const uint8_t> payload) {
  const EncodedConn* conn = currentProtoConn();
  if (conn == nullptr) return false;
  natsStatus s = natsConnection_Publish(conn->link->conn(), subject, payload.data(),
                                        static_cast<int>(payload.size()));
  if (s == NATS_OK) return true;
  queueFailure(s, conn->link->generation(), /*wait_for_room=*/true);
  return false;
}

void NatsConnection::reportFailure(natsStatus status, uint64_t generation) {
  queueFailure(status, generation, /*wait_for_room=*/false);
}

void NatsConnection::queueFailure(natsStatus status, uint64_t generation, bool wait_for_room) {
  NatsError error = natsErrorFromStatus(status);
  error.generation = generation;
  // The flag is cleared before the error is queued, so the watchdog always sees the clearing
  // of every error it handles and can restore the flag after a late one.
  if (error.code == NatsErrorCode::ConnectionClosed) {
    connected_.store(false);
    metrics_.nats_connected.set(0);
  }
  if (wait_for_room) {
    errors_.push(std::move(error));
  } else {
    errors_.tryPush(std::move(error));
  }
}

util::Status NatsConnection::publishJSON(std::string_view subject, std::string_view json) {
  std::shared_ptr<const EncodedConn> conn = json_conn_.load();
  if (!conn)
    return util::makeError(fixedNatsError(NatsErrorCode::InvalidConnection).text,
                           util::ErrorKind::Unavailable);
  // The subject needs a terminating zero; short ones (all of the program's) are copied on
  // the stack rather than into a new string per message.
  char short_subject[64];
  std::string long_subject;
  const char* subject_text = short_subject;
  if (subject.size() < sizeof short_subject) {
    std::memcpy(short_subject, subject.data(), subject.size());
    short_subject[subject.size()] = '\0';
  } else {
    long_subject.assign(subject);
    subject_text = long_subject.c_str();
  }
  natsStatus s = natsConnection_Publish(conn->link->conn(), subject_text, json.data(),
                                        static_cast<int>(json.size()));
  if (s != NATS_OK)
    return util::makeError(natsErrorFromStatus(s).text, util::ErrorKind::Unavailable);
  return {};
}

bool NatsConnection::flush(int64_t timeout_nanos) {
  std::shared_ptr<const EncodedConn> conn = proto_conn_.load();
  if (!conn || conn->link->closed()) return false;
  int64_t millis = timeout_nanos / 1000000;
  if (millis < 1) millis = 1;
  if (millis > kMaxFlushMillis) millis = kMaxFlushMillis;
  return natsConnection_FlushTimeout(conn->link->conn(), millis) == NATS_OK;
}

int64_t NatsConnection::bufferedBytes() const {
  std::shared_ptr<const EncodedConn> conn = proto_conn_.load();
  if (!conn) return 0;
  natsConnection* c = conn->link->conn();
  // While the client reconnects it keeps publishes in a buffer of its own, which its
  // buffered count leaves out.
  if (natsConnection_Status(c) == NATS_CONN_STATUS_RECONNECTING) {
    return events_->bytesSinceDisconnect(c);
  }
  const int buffered = natsConnection_Buffered(c);
  return buffered < 0 ? 0 : buffered;
}

}  // namespace doz::delivery
