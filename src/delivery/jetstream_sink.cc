#include "delivery/jetstream_sink.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>

#include "delivery/nats_errors.h"
#include "delivery/record_encoding.h"
#include "delivery/steady_deadline.h"
#include "util/log.h"

namespace doz::delivery {
namespace {

using pipeline::DropReason;
using pipeline::Offered;
using pipeline::SinkKind;

constexpr char kMsgIdHeader[] = "Nats-Msg-Id";
// Room for the PUB line, the reply subject and the header block around the id.
constexpr size_t kMessageOverheadBytes = 96;
// How often the re-sender looks at the connection when nothing else wakes it.
constexpr int64_t kFollowEveryNanos = 100'000'000;
// The least time between two passes that publish refused records again.
constexpr int64_t kRetryPauseNanos = 250'000'000;
constexpr int64_t kDrainPollNanos = 200'000'000;
// A failure is logged once, then again only if it still happens a minute later.
constexpr int64_t kRepeatLogNanos = 60LL * 1'000'000'000;
constexpr size_t kMaxThinnedTexts = 64;

std::string clientText(natsStatus status) { return natsErrorFromStatus(status).text; }

// 64 bits that differ between runs: ids the sink makes must never repeat those of an
// earlier run within the stream's duplicate window.
std::string ownIdPrefix(util::Random& random, util::Clock& clock) {
  uint64_t bits = random.uniform(uint64_t{1} << 32) << 32 | random.uniform(uint64_t{1} << 32);
  bits ^= static_cast<uint64_t>(::getpid()) << 20;
  bits ^= static_cast<uint64_t>(clock.nowNanos());
  char text[24];
  std::snprintf(text, sizeof text, "%016" PRIx64, bits);
  return text;
}

}  // namespace

// One JetStream context on one client connection. The link stays alive as long as the
// context that uses it.
struct JetStreamSink::Context {
  std::shared_ptr<const NatsLink> link;
  jsCtx* js = nullptr;
  // Set before the first asynchronous publish. The client makes its list of pending
  // publishes only then, and asking a context that never published for that list crashes.
  std::atomic<bool> published{false};
  ~Context() {
    if (js != nullptr) jsCtx_Destroy(js);
  }
  // Publishes `*msg` asynchronously (js_PublishMsgAsync).
  natsStatus publish(natsMsg** msg, jsPubOptions& options) {
    published.store(true, std::memory_order_release);
    return js_PublishMsgAsync(js, msg, &options);
  }
  // The messages still waiting for their acknowledgement; false when there are none.
  bool takePending(natsMsgList& list) {
    if (js == nullptr || !published.load(std::memory_order_acquire)) return false;
    return js_PublishAsyncGetPendingList(&list, js) == NATS_OK;
  }
};

// The acknowledgement handler's closure. nats.c may still be inside the handler when the
// context it belongs to has been destroyed, so the closure is not the sink but this route,
// which the sink's destructor cuts under its mutex. The connection owns the route and frees
// it when it goes, after its client connections: by then every context is destroyed and
// nothing was left pending on one (the sink takes back what waits before it goes).
struct JetStreamSink::AckRoute {
  explicit AckRoute(JetStreamSink* s) : sink(s) {}
  util::Mutex mutex;
  JetStreamSink* sink DOZ_GUARDED_BY(mutex);
};

JetStreamSink::AckRoute* JetStreamSink::newAckRoute(NatsConnection& nats, JetStreamSink* sink) {
  auto route = std::make_shared<AckRoute>(sink);
  AckRoute* const kept = route.get();
  nats.keepUntilClosed(std::move(route));
  return kept;
}

JetStreamSink::JetStreamSink(NatsConnection& nats, const JetStreamOptions& options,
                             pipeline::Metrics& metrics, util::Random& random, util::Clock& clock,
                             Limits limits)
    : nats_(nats),
      subject_(options.subject),
      stream_(options.stream),
      metrics_(metrics),
      clock_(clock),
      limits_(limits),
      id_prefix_(ownIdPrefix(random, clock)),
      route_(newAckRoute(nats, this)) {
  in_flight_.reserve(limits_.window_records * 2);
  last_ack_nanos_ = clock_.monotonicNanos();
}

util::Result<std::unique_ptr<JetStreamSink>> JetStreamSink::create(
    NatsConnection& nats, const JetStreamOptions& options, pipeline::Metrics& metrics,
    util::Random& random, util::Clock& clock, Limits limits) {
  if (util::Status s = checkStreamSettings(options); !s) return s.error();
  std::shared_ptr<const EncodedConn> current = nats.current();
  if (!current || current->link->closed())
    return util::makeError("-nats-stream " + options.stream + ": no NATS connection",
                           util::ErrorKind::Unavailable);
  if (util::Status s =
          ensureStream(current->link->conn(), options.stream, options.subject, options.replicas);
      !s)
    return s.error();
  std::unique_ptr<JetStreamSink> sink(
      new JetStreamSink(nats, options, metrics, random, clock, limits));
  auto context = sink->newContext(current->link);
  if (!context) return context.error();
  {
    // Nothing else holds the sink yet; the lock is for the analysis of the guarded member.
    util::MutexLock lock(sink->mutex_);
    sink->context_ = std::move(*context);
  }
  sink->resender_ = std::jthread([s = sink.get()](std::stop_token stop) { s->resendLoop(stop); });
  return sink;
}

JetStreamSink::~JetStreamSink() {
  {
    util::MutexLock lock(route_->mutex);
    route_->sink = nullptr;
  }
  resender_.request_stop();
  if (resender_.joinable()) resender_.join();
  std::shared_ptr<Context> context;
  {
    util::MutexLock lock(mutex_);
    context = std::move(context_);
  }
  if (context) {
    natsMsgList list;
    if (context->takePending(list)) natsMsgList_Destroy(&list);
  }
  for (natsMsg* msg : retry_) natsMsg_Destroy(msg);
}

util::Result<std::shared_ptr<JetStreamSink::Context>> JetStreamSink::newContext(
    std::shared_ptr<const NatsLink> link) {
  jsOptions options;
  jsOptions_Init(&options);
  options.PublishAsync.AckHandler = &JetStreamSink::onAck;
  options.PublishAsync.AckHandlerClosure = route_;
  auto context = std::make_shared<Context>();
  context->link = std::move(link);
  if (natsStatus s = natsConnection_JetStream(&context->js, context->link->conn(), &options);
      s != NATS_OK) {
    context->js = nullptr;
    return util::makeError("stream " + stream_ + ": " + clientText(s),
                           util::ErrorKind::Unavailable);
  }
  return context;
}

bool JetStreamSink::hasRoom() const {
  return in_flight_.size() < limits_.window_records && pending_bytes_ < limits_.window_bytes &&
         retry_.empty();
}

void JetStreamSink::settle(uint64_t sequence) {
  const uint64_t through = settled_through_.load(std::memory_order_relaxed);
  settled_[sequence - through - 1] = true;
  uint64_t advanced = 0;
  while (!settled_.empty() && settled_.front()) {
    settled_.pop_front();
    ++advanced;
  }
  if (advanced > 0) settled_through_.store(through + advanced, std::memory_order_release);
}

Offered JetStreamSink::offer(record::Request&& request, pipeline::RecordOrigin origin) {
  std::unique_ptr<uint8_t[]> large;
  return offerEncoded(encodeRecord(request, large), origin);
}

Offered JetStreamSink::offerEncoded(std::span<const uint8_t> encoding,
                                    pipeline::RecordOrigin origin) {
  // The header value must end with a zero byte.
  char id_text[128];
  std::string long_id;
  const char* id = id_text;
  if (origin.id.empty()) {
    std::snprintf(id_text, sizeof id_text, "%s-%" PRIu64, id_prefix_.c_str(),
                  own_ids_.fetch_add(1, std::memory_order_relaxed) + 1);
  } else if (origin.id.size() < sizeof id_text) {
    std::memcpy(id_text, origin.id.data(), origin.id.size());
    id_text[origin.id.size()] = '\0';
  } else {
    long_id.assign(origin.id);
    id = long_id.c_str();
  }

  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, subject_.c_str(), nullptr,
                                reinterpret_cast<const char*>(encoding.data()),
                                static_cast<int>(encoding.size()));
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, kMsgIdHeader, id);

  Offered result;
  std::shared_ptr<Context> context;
  const uint32_t bytes = static_cast<uint32_t>(encoding.size() + std::strlen(id) + subject_.size() +
                                               kMessageOverheadBytes);
  {
    util::MutexLock lock(mutex_);
    result.sequence = ++offered_;
    if (s != NATS_OK) {
      result.reason = DropReason::PublishError;
    } else if (in_flight_.size() >= 2 * limits_.window_records ||
               pending_bytes_ >= 2 * limits_.window_bytes) {
      result.reason = DropReason::StreamWindowFull;
    } else {
      result.accepted = true;
      in_flight_.emplace(msg, InFlight{result.sequence, bytes});
      pending_bytes_ += bytes;
      context = context_;
    }
    settled_.push_back(!result.accepted);
    if (!result.accepted) settle(result.sequence);
    metrics_.stream_pending.set(static_cast<int64_t>(in_flight_.size()));
  }
  if (!result.accepted) {
    natsMsg_Destroy(msg);
    metrics_.countDrop(result.reason);
    return result;
  }

  // From here on the message may be acknowledged (and destroyed) at any moment.
  bool published = false;
  if (context) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = limits_.ack_wait_millis;
    published = context->publish(&msg, options) == NATS_OK;
  }
  if (!published) {
    {
      util::MutexLock lock(mutex_);
      retry_.push_back(msg);
    }
    work_.notify_one();
  }
  return result;
}

void JetStreamSink::onAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
  auto* route = static_cast<AckRoute*>(closure);
  util::MutexLock lock(route->mutex);
  if (route->sink != nullptr && ack != nullptr) {
    route->sink->acknowledged(msg, *ack);
  } else if (route->sink != nullptr && error != nullptr) {
    route->sink->refused(msg, *error);
  } else {
    natsMsg_Destroy(msg);  // the sink is gone, or the client gave neither
  }
}

void JetStreamSink::acknowledged(natsMsg* msg, const jsPubAck& ack) {
  bool known = false;
  {
    util::MutexLock lock(mutex_);
    auto it = in_flight_.find(msg);
    if (it != in_flight_.end()) {
      known = true;
      settle(it->second.sequence);
      pending_bytes_ -= it->second.bytes;
      in_flight_.erase(it);
      last_ack_nanos_ = clock_.monotonicNanos();
      metrics_.stream_pending.set(static_cast<int64_t>(in_flight_.size()));
    }
  }
  natsMsg_Destroy(msg);
  if (!known) return;
  metrics_.stream_acknowledged.add();
  metrics_.countDelivered(SinkKind::JetStream);
  if (ack.Duplicate) metrics_.stream_duplicates.add();
  room_.notify_all();
}

void JetStreamSink::refused(natsMsg* msg, const jsPubAckErr& error) {
  bool known = false;
  {
    util::MutexLock lock(mutex_);
    if (in_flight_.contains(msg)) {
      known = true;
      retry_.push_back(msg);
    }
  }
  if (!known) {
    natsMsg_Destroy(msg);
    return;
  }
  work_.notify_one();
  if (error.Err == NATS_TIMEOUT) {
    logThinned("stream " + stream_ + ": no acknowledgement in time; publishing again");
  } else {
    const std::string why = error.ErrText != nullptr && error.ErrText[0] != '\0'
                                ? std::string(error.ErrText)
                                : clientText(error.Err);
    logThinned("stream " + stream_ + ": publish not acknowledged (" + why + "); publishing again");
  }
}

void JetStreamSink::logThinned(const std::string& text) {
  const int64_t now = clock_.monotonicNanos();
  util::MutexLock lock(log_mutex_);
  auto it = last_logged_.find(text);
  if (it != last_logged_.end() && now - it->second < kRepeatLogNanos) return;
  if (last_logged_.size() >= kMaxThinnedTexts) last_logged_.clear();
  last_logged_[text] = now;
  util::logLine(text);
}

void JetStreamSink::resendLoop(std::stop_token stop) {
  bool pause = false;
  while (!stop.stop_requested()) {
    {
      util::MutexLock lock(mutex_);
      if (pause) {
        lock.waitUntilReady(work_, stop, steadyDeadline(clock_, kRetryPauseNanos),
                            [] { return false; });
      } else {
        lock.waitUntilReady(work_, stop, steadyDeadline(clock_, kFollowEveryNanos),
                            [this]() DOZ_REQUIRES(mutex_) { return !retry_.empty(); });
      }
    }
    if (stop.stop_requested()) return;
    followConnection();
    pause = resend();
  }
}

void JetStreamSink::followConnection() {
  std::shared_ptr<const EncodedConn> current = nats_.current();
  std::shared_ptr<Context> context;
  {
    util::MutexLock lock(mutex_);
    context = context_;
  }
  if (current && !current->link->closed() &&
      (!context || current->link->generation() != context->link->generation())) {
    auto fresh = newContext(current->link);
    if (!fresh) {
      logThinned(fresh.message());
      return;
    }
    {
      util::MutexLock lock(mutex_);
      context_ = std::move(*fresh);
    }
    if (!context) return;
    // An offer may still be publishing on the replaced context; once it is done, nothing
    // can reach that context any more and what waits on it is taken back.
    while (context.use_count() > 1) std::this_thread::yield();
    takeBack(*context);
    return;
  }
  if (context && context->link->closed()) takeBack(*context);
}

void JetStreamSink::takeBack(Context& context) {
  natsMsgList list;
  if (!context.takePending(list)) return;
  {
    util::MutexLock lock(mutex_);
    for (int i = 0; i < list.Count; ++i) {
      natsMsg*& msg = list.Msgs[i];
      if (msg != nullptr && in_flight_.contains(msg)) {
        retry_.push_back(msg);
        msg = nullptr;
      }
    }
  }
  natsMsgList_Destroy(&list);
}

bool JetStreamSink::resend() {
  std::vector<natsMsg*> batch;
  std::shared_ptr<Context> context;
  {
    util::MutexLock lock(mutex_);
    if (retry_.empty()) return false;
    context = context_;
    if (!context) return true;
    batch.swap(retry_);
  }
  const natsConnStatus status = natsConnection_Status(context->link->conn());
  size_t sent = 0;
  // While the client reconnects, what was sent may still arrive from its buffer; wait for
  // the connection rather than fill the buffer with copies. On a closed connection one
  // attempt fails and tells the watchdog to make a new one.
  if (status == NATS_CONN_STATUS_CONNECTED || status == NATS_CONN_STATUS_CLOSED) {
    for (; sent < batch.size(); ++sent) {
      jsPubOptions options;
      jsPubOptions_Init(&options);
      options.MaxWait = limits_.ack_wait_millis;
      natsMsg* msg = batch[sent];
      if (natsStatus s = context->publish(&msg, options); s != NATS_OK) {
        nats_.reportFailure(s, context->link->generation());
        logThinned("stream " + stream_ + ": " + clientText(s) + "; publishing again later");
        break;
      }
    }
  }
  metrics_.stream_resent.add(sent);
  bool empty;
  {
    util::MutexLock lock(mutex_);
    retry_.insert(retry_.end(), batch.begin() + static_cast<ptrdiff_t>(sent), batch.end());
    empty = retry_.empty();
  }
  if (empty) room_.notify_all();
  return true;
}

bool JetStreamSink::waitForRoom(const std::stop_token& stop,
                                std::chrono::steady_clock::time_point until) {
  util::MutexLock lock(mutex_);
  const auto ready = [this]() DOZ_REQUIRES(mutex_) { return hasRoom(); };
  if (until == kNoDeadline) return lock.waitUntilReady(room_, stop, ready);
  return lock.waitUntilReady(room_, stop, until, ready);
}

uint64_t JetStreamSink::waitSettled(int64_t timeout_nanos, int64_t stall_nanos) {
  const int64_t start = clock_.monotonicNanos();
  util::MutexLock lock(mutex_);
  for (;;) {
    if (in_flight_.empty()) return 0;
    const int64_t now = clock_.monotonicNanos();
    if (timeout_nanos > 0 && now - start >= timeout_nanos) break;
    if (stall_nanos > 0 && now - std::max(last_ack_nanos_, start) >= stall_nanos) break;
    lock.waitUntil(room_, steadyDeadline(clock_, kDrainPollNanos));
  }
  return in_flight_.size();
}

uint64_t JetStreamSink::drain(int64_t timeout_nanos) {
  const uint64_t left = waitSettled(std::max<int64_t>(timeout_nanos, 1), 0);
  metrics_.dropped[static_cast<size_t>(DropReason::NotDrained)].add(left);
  return left;
}

uint64_t JetStreamSink::drainAll(int64_t, int64_t stall_nanos) {
  const uint64_t left = waitSettled(0, std::max<int64_t>(stall_nanos, 1));
  metrics_.dropped[static_cast<size_t>(DropReason::NotDrained)].add(left);
  return left;
}

std::string JetStreamSink::unavailableReason() const {
  if (!nats_.connected()) return "NATS is not connected";
  util::MutexLock lock(mutex_);
  if (!retry_.empty()) return "records wait to be published again to stream " + stream_;
  return {};
}

}  // namespace doz::delivery
