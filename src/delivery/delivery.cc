#include "delivery/delivery.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "delivery/nats_errors.h"
#include "delivery/nats_link.h"
#include "util/bounded_queue.h"
#include "util/log.h"
#include "util/random.h"

namespace doz::delivery {
namespace {

// Room for exactly one error: publishers wait while the watchdog is busy (for instance
// in its reconnect loop), so errors are never piled up.
constexpr size_t kNatsErrorsCapacity = 1;
// How long the watchdog waits for an error before it looks at its stop request.
constexpr auto kWatchdogPoll = std::chrono::milliseconds(100);
constexpr auto kReconnectPause = std::chrono::seconds(1);
constexpr int64_t kMaxFlushMillis = 24LL * 3600 * 1000;

// The process-wide delivery state. Threads:
//   - publishers (any thread): read config, the sinks, nats_connected and the encoded
//     connections; write nats_connected (cleared) and push to nats_errors;
//   - the watchdog thread: pops nats_errors, replaces the encoded connections;
//   - the periodic-reconnect thread: closes the current connection.
// No two of its locks (connect_mutex, wake_mutex, the queue's own) are ever held together.
struct State {
  const settings::Config* config = nullptr;  // set once before publishing starts
  // Sinks: installed before publishing starts, then only read.
  std::function<void(const record::Request&)> log_service_sink;
  std::function<void(record::Request&&)> rpc_sink;

  std::atomic<bool> nats_connected{false};
  std::atomic<std::shared_ptr<const EncodedConn>> proto_conn;
  std::atomic<std::shared_ptr<const EncodedConn>> json_conn;
  // Bumped after every store to proto_conn, so a publisher can keep its own reference
  // and reload it only when it changed (no shared reference-count traffic per record).
  std::atomic<uint64_t> proto_version{0};
  std::atomic<uint64_t> generation{0};  // of the last connection made
  std::mutex connect_mutex;             // serialises connectToNATS

  util::BoundedQueue<NatsError> nats_errors{kNatsErrorsCapacity};

  // Declared last: they stop (and are joined) before anything they use goes away.
  std::mutex wake_mutex;
  std::condition_variable_any wake;  // interrupts the tasks' sleeps on stop
  std::jthread periodic_reconnect;
  std::jthread watchdog;

  ~State() {
    nats_errors.close();  // a publisher still running at exit must not wait for room
    stopTasks();
  }

  void stopTasks() {
    periodic_reconnect.request_stop();
    watchdog.request_stop();
    if (periodic_reconnect.joinable()) periodic_reconnect.join();
    if (watchdog.joinable()) watchdog.join();
    periodic_reconnect = std::jthread();
    watchdog = std::jthread();
  }

  // Sleeps until `deadline` or a stop request; false when stopped.
  template <typename TimePoint>
  bool sleepUntil(std::stop_token stop, TimePoint deadline) {
    std::unique_lock lock(wake_mutex);
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

State& state() {
  static State s;
  return s;
}

// Encoding goes into one buffer per thread; records larger than it use a heap buffer.
constexpr size_t kEncodeBufferBytes = 8192;
thread_local uint8_t encode_buffer[kEncodeBufferBytes];

// Each publishing thread's reference to the current protobuf connection, reloaded when
// the connection was replaced. It may briefly keep a replaced connection alive.
struct ConnCache {
  uint64_t version = 0;
  std::shared_ptr<const EncodedConn> conn;
};
thread_local ConnCache conn_cache;

void storeProtoConn(State& st, std::shared_ptr<const EncodedConn> conn) {
  st.proto_conn.store(std::move(conn));
  st.proto_version.fetch_add(1, std::memory_order_release);
}

const EncodedConn* currentProtoConn(State& st) {
  const uint64_t version = st.proto_version.load(std::memory_order_acquire);
  if (conn_cache.version != version) {
    conn_cache.conn = st.proto_conn.load();
    conn_cache.version = version;
  }
  return conn_cache.conn.get();
}

// Makes a new connection and its two encoded connections and installs them.
// `explain`: describe a failed dial (start-up) rather than only report it.
util::Status connect(State& st, bool explain) {
  if (st.config == nullptr)
    return util::makeError("delivery is not configured", util::ErrorKind::Internal);
  std::lock_guard lock(st.connect_mutex);
  util::Result<natsConnection*> conn = openNatsConnection(*st.config, explain);
  if (!conn) return conn.error();
  auto link = std::make_shared<const NatsLink>(*conn, st.generation.load() + 1);
  auto proto = newEncodedConn(link, "protobuf");
  if (!proto) return util::makeError("Encoded Connection: " + proto.message(), proto.kind());
  auto json = newEncodedConn(link, "json");
  if (!json) return util::makeError("Encoded Connection: " + json.message(), json.kind());
  // A replaced connection is closed once its last publisher lets go of it.
  st.generation.store(link->generation());
  storeProtoConn(st, std::move(*proto));
  st.json_conn.store(std::move(*json));
  st.nats_connected.store(true);
  return {};
}

void watchdogLoop(std::stop_token stop) {
  State& st = state();
  std::optional<NatsError> remembered;
  while (!stop.stop_requested()) {
    std::optional<NatsError> error = st.nats_errors.popFor(kWatchdogPoll);
    if (!error) continue;
    if (!remembered || !sameError(*remembered, *error)) {
      util::logLine(error->text);
      remembered = *error;
    }
    if (error->code != NatsErrorCode::ConnectionClosed) continue;
    // A late error of a connection that has been replaced already: the current one is
    // fine, only the flag its publisher cleared needs restoring.
    std::shared_ptr<const EncodedConn> current = st.proto_conn.load();
    if (current && current->link->generation() != error->generation &&
        !current->link->closed()) {
      st.nats_connected.store(true);
      continue;
    }
    while (!stop.stop_requested()) {
      util::logf("Reconnecting to NATS at %s\n", redactURL(st.config->NatsURL).c_str());
      if (connect(st, false)) break;
      if (!st.sleepUntil(stop, std::chrono::steady_clock::now() + kReconnectPause)) return;
    }
  }
}

void periodicReconnectLoop(std::stop_token stop, std::chrono::nanoseconds period) {
  State& st = state();
  auto next = std::chrono::steady_clock::now() + period;
  while (st.sleepUntil(stop, next)) {
    if (st.config->Trace) util::logLine("reconnecting to NATS");
    if (std::shared_ptr<const EncodedConn> conn = st.proto_conn.load()) conn->link->close();
    // Fixed rate; ticks missed while busy are dropped, not made up.
    auto now = std::chrono::steady_clock::now();
    next += period;
    while (next <= now) next += period;
  }
}

void publishNats(State& st, const std::string& subject, const record::Request& request) {
  const EncodedConn* conn = currentProtoConn(st);
  if (conn == nullptr) return;
  // MarshalTo sizes the record itself and refuses a buffer that is too short; only then
  // is a large enough one made.
  uint8_t* buffer = encode_buffer;
  std::unique_ptr<uint8_t[]> large;
  util::Result<size_t> written = request.MarshalTo(std::span<uint8_t>(buffer, kEncodeBufferBytes));
  if (!written) {
    const size_t size = request.Size();
    large = std::make_unique_for_overwrite<uint8_t[]>(size);
    buffer = large.get();
    written = request.MarshalTo(std::span<uint8_t>(buffer, size));
    if (!written) return;  // cannot happen: the buffer holds Size() bytes
  }
  natsStatus s = natsConnection_Publish(conn->link->conn(), subject.c_str(), buffer,
                                        static_cast<int>(*written));
  if (s == NATS_OK) return;
  NatsError error = natsErrorFromStatus(s);
  error.generation = conn->link->generation();
  // The flag is cleared before the error is queued, so the watchdog always sees the
  // clearing of every error it handles and can restore the flag after a late one.
  if (error.code == NatsErrorCode::ConnectionClosed) st.nats_connected.store(false);
  st.nats_errors.push(std::move(error));
}

}  // namespace

void registerProtobufEncoder() { registerEncoder("protobuf"); }

void configureDelivery(const settings::Config& config) { state().config = &config; }

util::Status connectToNATS() { return connect(state(), true); }

void startNatsWatchdog() {
  State& st = state();
  if (st.watchdog.joinable()) return;
  st.watchdog = std::jthread(watchdogLoop);
}

void startPeriodicNatsReconnect(int64_t period_nanos) {
  State& st = state();
  if (period_nanos <= 0 || st.periodic_reconnect.joinable()) return;
  st.periodic_reconnect =
      std::jthread(periodicReconnectLoop, std::chrono::nanoseconds(period_nanos));
}

void publishRequest(const std::string& subject, record::Request&& request) {
  State& st = state();
  if (st.config != nullptr && !st.config->AccessWatchKey.empty()) {
    if (st.log_service_sink) st.log_service_sink(request);
    return;
  }
  if (st.rpc_sink) {
    st.rpc_sink(std::move(request));
    return;
  }
  if (st.nats_connected.load(std::memory_order_acquire)) {
    publishNats(st, subject, request);
    return;
  }
  if (util::processRandom().uniform(100) == 0)
    util::logLine("nats connection is not available");
}

util::Status publishJSON(std::string_view subject, std::string_view json) {
  std::shared_ptr<const EncodedConn> conn = state().json_conn.load();
  if (!conn)
    return util::makeError(fixedNatsError(NatsErrorCode::InvalidConnection).text,
                           util::ErrorKind::Unavailable);
  // The subject needs a terminating zero; short ones (all of the program's) are copied
  // on the stack rather than into a new string per message.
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

void setLogServiceSink(std::function<void(const record::Request&)> sink) {
  state().log_service_sink = std::move(sink);
}

void setRPCSink(std::function<void(record::Request&&)> sink) {
  state().rpc_sink = std::move(sink);
}

bool flushDelivery(int64_t timeout_nanos) {
  std::shared_ptr<const EncodedConn> conn = state().proto_conn.load();
  if (!conn || conn->link->closed()) return false;
  int64_t millis = timeout_nanos / 1000000;
  if (millis < 1) millis = 1;
  if (millis > kMaxFlushMillis) millis = kMaxFlushMillis;
  return natsConnection_FlushTimeout(conn->link->conn(), millis) == NATS_OK;
}

bool natsConnected() { return state().nats_connected.load(); }

void resetDeliveryForTesting() {
  State& st = state();
  st.stopTasks();
  while (st.nats_errors.tryPop()) {
  }
  st.nats_connected.store(false);
  storeProtoConn(st, nullptr);
  st.json_conn.store(nullptr);
  st.log_service_sink = nullptr;
  st.rpc_sink = nullptr;
  st.config = nullptr;
}

}  // namespace doz::delivery
