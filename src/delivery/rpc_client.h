// VexRPC: delivers request records to the RPC service VEXProtos, one unary call
// "/vexrpc.VEXProtos/SendRequest" per record, best effort.
//
// Records enter through `offer`, which encodes each with the record's own encoder on the
// caller's thread, into the queue RChan (capacity 5000) and never wait there for room: a
// full queue drops the record, unencoded, without a message. One delivery thread takes the
// encodings in arrival order, starts for each an asynchronous call on the shared channel
// with its own 500 ms deadline, and ends the calls as they complete: it sleeps only in the
// completion queue, where an alarm wakes it when a record arrives while it has room for
// calls. Calls overlap, so records may reach the server out of order. A failed call (no
// server, refused, deadline passed, error from the server, a record that could not be
// encoded) loses the record; about one failure in a hundred, drawn at random, is logged as
// "sending request failed: %s". The reply is decoded but not looked at. Nothing is retried.
//
// Thread owned: the delivery thread (touches RChan, the channel, the completion queue, the
// calls in flight, the counters). At most `max_calls_in_flight` calls run at once; while that
// many are running, RChan absorbs (then drops) what arrives.
#pragma once

#include <grpcpp/support/slice.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/metrics.h"
#include "record/request.h"
#include "util/bounded_queue.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/random.h"
#include "util/result.h"

namespace grpc {
class Alarm;
class Channel;
class CompletionQueue;
template <class R, class W>
class TemplatedGenericStub;
class ByteBuffer;
typedef TemplatedGenericStub<ByteBuffer, ByteBuffer> GenericStub;
}  // namespace grpc

namespace doz::delivery {

// The full gRPC method path of SendRequest.
inline constexpr const char* kSendRequestMethod = "/vexrpc.VEXProtos/SendRequest";

struct VexRPCOptions {
  static constexpr size_t kRChanCapacity = 5000;
  static constexpr size_t kMaxCallsInFlight = 256;
  static constexpr int64_t kCallDeadlineNanos = 500'000'000;

  size_t queue_capacity = kRChanCapacity;
  // Calls started and not yet ended, at most.
  size_t max_calls_in_flight = kMaxCallsInFlight;
  // Each call's deadline, counted from its start.
  int64_t call_deadline_nanos = kCallDeadlineNanos;
  // Draws the one-in-a-hundred failure log; the process-wide generator when null.
  util::Random* random = nullptr;
  // Tells the calls' deadlines and the drain's bound; the real clock when null.
  util::Clock* clock = nullptr;
  // Counts each ended call as delivered or dropped (RpcError) when set.
  pipeline::Metrics* metrics = nullptr;
};

class VexRPC {
 public:
  // Outcomes of the calls ended so far.
  struct Stats {
    uint64_t delivered = 0;  // the server answered (whatever OK says)
    uint64_t failed = 0;     // the call failed; the record is lost
  };

  // Opens a plain-text channel to the gRPC target `address` (normally host:port) without
  // waiting for the connection, which is made (and remade) in the background. Fails only
  // when the target cannot be used at all (gRPC turns it into a channel that can never
  // connect); an address where nothing listens is fine. Starts both threads.
  static util::Result<std::unique_ptr<VexRPC>> NewVexRPC(const std::string& address,
                                                         VexRPCOptions options = {});

  // Stops taking records, cancels the calls still running and joins both threads. Records
  // still queued are discarded.
  ~VexRPC();
  VexRPC(const VexRPC&) = delete;
  VexRPC& operator=(const VexRPC&) = delete;

  // Encodes the record and queues it for sending without waiting. Returns false, having
  // dropped the record silently, when RChan is full. Thread-safe.
  bool offer(record::Request&& request);
  // The same for a record already encoded (the bytes are copied). Thread-safe.
  bool offerEncoded(std::span<const uint8_t> encoding);

  // Waits until every accepted record has been sent and its call has ended, at most
  // `timeout_nanos`. Returns false when the bound expired first. Thread-safe.
  bool drain(int64_t timeout_nanos);

  Stats stats() const;
  // Records accepted by offer() whose call has not ended yet.
  uint64_t unsettled() const { return unsettled_.load(); }
  // Records waiting in RChan.
  size_t queued() const { return rchan_.size(); }

 private:
  struct Call;
  // A record's encoding as RChan holds it; empty when the record could not be encoded.
  using Body = std::optional<grpc::Slice>;

  VexRPC(std::shared_ptr<grpc::Channel> channel, VexRPCOptions options);
  // The delivery thread's loop.
  void run();
  // Starts the call of one record; null (the record settled as failed) when it could not
  // be encoded.
  Call* startCall(Body body);
  // Queues an encoding taken by offer() or offerEncoded(); false (dropped) when RChan is full.
  bool queue(Body body);
  void endCall(Call& call);
  // Makes the delivery thread leave the completion queue once.
  void wake();
  // Called when a record accepted by offer() is sent and its call ended, or discarded.
  void settle();

  const VexRPCOptions options_;
  util::Random& random_;
  util::Clock& clock_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
  std::unique_ptr<grpc::CompletionQueue> cq_;
  util::Mutex alarm_mutex_;
  std::unique_ptr<grpc::Alarm> wake_alarm_ DOZ_PT_GUARDED_BY(alarm_mutex_);
  bool cq_shut_down_ DOZ_GUARDED_BY(alarm_mutex_) = false;  // cq_ takes no alarm any more
  std::atomic<bool> alarm_pending_{false};  // wake_alarm_ is set and has not fired yet
  std::atomic<bool> sleeping_{false};       // the thread waits with room for calls
  std::atomic<bool> stopping_{false};
  char wake_tag_ = 0;  // the alarm's tag
  util::BoundedQueue<Body> rchan_;

  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> failed_{0};
  // Records accepted by offer() whose call has not ended yet.
  std::atomic<uint64_t> unsettled_{0};

  util::Mutex mutex_;
  std::condition_variable settled_;  // signalled under mutex_ when unsettled_ hits 0

  // Declared last: it starts after, and stops before, everything it uses.
  std::jthread thread_;
};

}  // namespace doz::delivery
