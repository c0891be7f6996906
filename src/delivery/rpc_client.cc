#include "delivery/rpc_client.h"

#include <absl/synchronization/mutex.h>
#include <grpc/slice.h>
#include <grpc/support/log.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "delivery/rpc_result.h"
#include "delivery/steady_deadline.h"
#include "util/log.h"
#include "util/sink_endpoints.h"

namespace doz::delivery {

namespace {

// The names gRPC gives its status codes in the canonical error text.
const char* codeName(grpc::StatusCode code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int index = static_cast<int>(code);
  if (index < 0 || index >= static_cast<int>(std::size(kNames))) return "Unknown";
  return kNames[index];
}

// "rpc error: code = DeadlineExceeded desc = Deadline Exceeded"
std::string errorText(const grpc::Status& status) {
  return std::string("rpc error: code = ") + codeName(status.error_code()) +
         " desc = " + status.error_message();
}

// The record's own encoding, written straight into one gRPC slice; empty when it fails.
std::optional<grpc::Slice> encode(const record::Request& request) {
  const size_t size = request.Size();
  grpc::Slice slice(grpc_slice_malloc(size), grpc::Slice::STEAL_REF);
  auto written =
      request.MarshalToSized(std::span<uint8_t>(const_cast<uint8_t*>(slice.begin()), size), size);
  if (!written.isOk() || written.value() != size) return std::nullopt;
  return slice;
}

// True unless the reply is there and is not a vexrpc.RequestResult.
bool replyDecodes(const grpc::ByteBuffer& reply) {
  grpc::Slice slice;
  if (!reply.TrySingleSlice(&slice).ok() && !reply.DumpToSingleSlice(&slice).ok()) return true;
  return RequestResult::Unmarshal(std::span<const uint8_t>(slice.begin(), slice.size())).isOk();
}

// gRPC's own messages (errors only, by default) become lines of the process log.
void logGrpcMessage(gpr_log_func_args* args) { util::logf("grpc: %s", args->message); }

// Process-wide gRPC settings, made once before the first channel: gRPC's own messages go to
// the process log, and the lock-order graph that the system's Abseil build keeps for every
// mutex (a debugging aid that costs about a tenth of each call's CPU) is switched off.
void setUpGrpcOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(logGrpcMessage);
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  });
}

}  // namespace

// One call from start to end; owned by the completion queue while it runs.
struct VexRPC::Call {
  grpc::ClientContext context;
  grpc::ByteBuffer reply;
  grpc::Status status;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  size_t slot = 0;  // its index in the delivery thread's list of calls in flight
};

util::Result<std::unique_ptr<VexRPC>> VexRPC::NewVexRPC(const std::string& address,
                                                        VexRPCOptions options) {
  setUpGrpcOnce();
  // A live capture leaves out the sensor's own calls (see util/sink_endpoints.h).
  util::sinkEndpoints().addTarget(address, "443");
  grpc::ChannelArguments args;
  // Each record is tried once.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  // A fresh channel is idle; gRPC hands back one that is already failed (a "lame" channel)
  // when the target cannot be parsed or resolved by any resolver it knows.
  const grpc_connectivity_state state = channel->GetState(false);
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
    return util::makeError("the target uri is not valid: " + address, util::ErrorKind::Invalid);
  }
  return std::unique_ptr<VexRPC>(new VexRPC(std::move(channel), options));
}

VexRPC::VexRPC(std::shared_ptr<grpc::Channel> channel, VexRPCOptions options)
    : options_(options),
      random_(options.random ? *options.random : util::processRandom()),
      clock_(options.clock ? *options.clock : util::realClock()),
      channel_(std::move(channel)),
      stub_(std::make_unique<grpc::GenericStub>(channel_)),
      cq_(std::make_unique<grpc::CompletionQueue>()),
      wake_alarm_(std::make_unique<grpc::Alarm>()),
      rchan_(options.queue_capacity) {
  thread_ = std::jthread([this] { run(); });
}

VexRPC::~VexRPC() {
  stopping_.store(true);
  rchan_.close();
  wake();
  thread_.join();
}

bool VexRPC::offer(record::Request&& request) {
  // Nothing is encoded for a full queue.
  if (rchan_.size() >= rchan_.capacity()) return false;
  return queue(encode(request));
}

bool VexRPC::offerEncoded(std::span<const uint8_t> encoding) {
  if (rchan_.size() >= rchan_.capacity()) return false;
  return queue(grpc::Slice(encoding.data(), encoding.size()));
}

bool VexRPC::queue(Body body) {
  unsettled_.fetch_add(1, std::memory_order_relaxed);
  if (!rchan_.tryPush(std::move(body))) {
    settle();
    return false;
  }
  // Pairs with the fence in run(): either run() sees this record in RChan before it sleeps,
  // or this sees that it sleeps and wakes it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_relaxed) && sleeping_.exchange(false)) wake();
  return true;
}

bool VexRPC::drain(int64_t timeout_nanos) {
  const auto deadline = steadyDeadline(clock_, timeout_nanos);
  util::MutexLock lock(mutex_);
  while (unsettled_.load() != 0) {
    if (!lock.waitUntil(settled_, deadline)) return unsettled_.load() == 0;
  }
  return true;
}

VexRPC::Stats VexRPC::stats() const {
  return Stats{.delivered = delivered_.load(), .failed = failed_.load()};
}

void VexRPC::settle() {
  if (unsettled_.fetch_sub(1) == 1) {
    util::MutexLock lock(mutex_);
    settled_.notify_all();
  }
}

void VexRPC::wake() {
  // One alarm at a time: a pending one wakes the thread anyway.
  if (alarm_pending_.exchange(true)) return;
  util::MutexLock lock(alarm_mutex_);
  // Once the queue is shut down nothing may be set on it; the thread is ending anyway.
  if (cq_shut_down_) return;
  // A deadline already passed: the alarm fires at once.
  wake_alarm_->Set(cq_.get(), gpr_inf_past(GPR_CLOCK_MONOTONIC), &wake_tag_);
}

void VexRPC::run() {
  const size_t limit = options_.max_calls_in_flight;
  std::vector<Call*> in_flight;  // each call at its slot
  in_flight.reserve(limit);
  std::vector<Body> ready;  // taken from RChan in one go
  bool shut_down = false;
  for (;;) {
    if (stopping_.load() && !shut_down) {
      // Records still queued are discarded; the calls running are cancelled and end below.
      while (rchan_.tryPop()) settle();
      for (Call* call : in_flight) call->context.TryCancel();
      {
        util::MutexLock lock(alarm_mutex_);
        cq_shut_down_ = true;
        cq_->Shutdown();
      }
      shut_down = true;
    }
    // Start calls for the records waiting, up to the limit; records beyond it wait in
    // RChan, where offer() sees the queue fill up.
    if (!shut_down && in_flight.size() < limit) {
      ready.clear();
      rchan_.tryPopUpTo(ready, limit - in_flight.size());
      for (Body& body : ready) {
        if (Call* call = startCall(std::move(body))) {
          call->slot = in_flight.size();
          in_flight.push_back(call);
        }
      }
    }
    if (!shut_down && in_flight.size() < limit) {
      // About to sleep with room for calls: offer() must wake us for the next record.
      sleeping_.store(true, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (rchan_.size() > 0 || stopping_.load()) {
        sleeping_.store(false, std::memory_order_relaxed);
        continue;
      }
    }
    void* tag = nullptr;
    bool ok = false;
    if (!cq_->Next(&tag, &ok)) return;  // shut down, and every call and alarm has ended
    sleeping_.store(false, std::memory_order_relaxed);
    if (tag == &wake_tag_) {
      alarm_pending_.store(false);
      continue;
    }
    std::unique_ptr<Call> call(static_cast<Call*>(tag));
    in_flight.back()->slot = call->slot;
    in_flight[call->slot] = in_flight.back();
    in_flight.pop_back();
    endCall(*call);
  }
}

VexRPC::Call* VexRPC::startCall(Body body) {
  auto call = std::make_unique<Call>();
  if (!body) {
    call->status = grpc::Status(grpc::StatusCode::INTERNAL, "failed to encode the record");
    endCall(*call);
    return nullptr;
  }
  grpc::ByteBuffer request(&*body, 1);
  // gRPC takes the deadline as wall-clock time.
  call->context.set_deadline(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(clock_.nowNanos() + options_.call_deadline_nanos))));
  call->reader = stub_->PrepareUnaryCall(&call->context, kSendRequestMethod, request, cq_.get());
  call->reader->StartCall();
  Call* tag = call.release();
  tag->reader->Finish(&tag->reply, &tag->status, tag);
  return tag;
}

void VexRPC::endCall(Call& call) {
  if (call.status.ok() && !replyDecodes(call.reply)) {
    call.status =
        grpc::Status(grpc::StatusCode::INTERNAL, "grpc: failed to unmarshal the received message");
  }
  if (call.status.ok()) {
    delivered_.fetch_add(1, std::memory_order_relaxed);
    if (options_.metrics) options_.metrics->countDelivered(pipeline::SinkKind::Rpc);
  } else {
    failed_.fetch_add(1, std::memory_order_relaxed);
    if (options_.metrics) options_.metrics->countDrop(pipeline::DropReason::RpcError);
    if (random_.uniform(100) == 0) {
      util::logf("sending request failed: %s\n", errorText(call.status).c_str());
    }
  }
  settle();
}

}  // namespace doz::delivery
