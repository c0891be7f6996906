// The one way a record leaves a source: the sink that the application chose and built at
// start-up (log service, else RPC, else NATS). Sources see only this interface.
//
// Sequence numbers: every offer() gets the next number, starting at 1, whether the record is
// accepted or dropped. A record is settled once the sink is done with it: delivered (for the
// acknowledging sink: acknowledged), or dropped. settledThrough() is the highest number N
// such that records 1..N are all settled, so a follower can save the position just past the
// last line whose record, and every earlier one, is settled.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "record/request.h"

namespace doz::pipeline {

// Why a record did not reach its sink. Labels are the metrics' reason labels.
enum class DropReason : uint8_t {
  NatsUnavailable,   // no NATS connection when the record was offered
  PublishError,      // the NATS client refused the publish
  RpcQueueFull,      // the RPC client's queue had no room
  RpcError,          // the RPC call failed or timed out
  LogServiceError,   // the log-service exchange failed or was answered with a non-2xx status
  NotDrained,        // still waiting in the sink when the drain bound passed at exit
  StreamWindowFull,  // the stream sink's window of unacknowledged records was full
  Count,
};
std::string_view dropReasonLabel(DropReason reason);

// Which kind of sink a run uses; labels are the metrics' sink labels.
enum class SinkKind : uint8_t { Nats, Rpc, LogService, JetStream, Count };
std::string_view sinkKindLabel(SinkKind kind);

struct Offered {
  uint64_t sequence = 0;  // this record's number
  bool accepted = false;  // false: dropped, for `reason`
  DropReason reason = DropReason::NatsUnavailable;
};

// Where a record came from, so that a sink that de-duplicates can name it the same way each
// time the same input is sent. Empty: the sink gives the record an identity of its own.
struct RecordOrigin {
  std::string_view id;
};

class Sink {
 public:
  virtual ~Sink() = default;

  virtual SinkKind kind() const = 0;

  // Takes one record. Never waits for the network except where the sink is synchronous by
  // design (the log service). Thread-safe: live capture offers from several workers. Only
  // the outlet (pipeline/outlet.h) calls the sink.
  virtual Offered offer(record::Request&& request, RecordOrigin origin = {}) = 0;

  // Whether the sink sends nothing of a record but its protobuf encoding, so that the outlet
  // may encode on the source's own thread and hand over only the bytes (offerEncoded).
  virtual bool takesEncoding() const { return false; }

  // offer() for a record already encoded (`encoding` is only read during the call). The
  // default decodes it again and offers the record, so it is right for every sink; the
  // sinks that take encodings send the bytes as they are.
  virtual Offered offerEncoded(std::span<const uint8_t> encoding, RecordOrigin origin = {});

  // Whether offer() uses RecordOrigin: the outlet names records only then, so that the
  // other sinks' path costs nothing for it.
  virtual bool wantsOrigin() const { return false; }

  // Whether waitForRoom() ever waits: false for the fire-and-forget sinks, whose records
  // then go out without asking.
  virtual bool waitsForRoom() const { return false; }

  static constexpr std::chrono::steady_clock::time_point kNoDeadline =
      std::chrono::steady_clock::time_point::max();

  // Waits until the next offer would not be dropped for want of room or of a connection
  // (true), or until `stop` is requested or `until` passes (false then). Fire-and-forget
  // sinks return true at once: they drop instead of waiting. `stop` is taken by reference: a
  // copy would add to the stop state's shared count, one atomic write per record on a line
  // every thread reads.
  virtual bool waitForRoom(const std::stop_token& stop,
                           std::chrono::steady_clock::time_point until) {
    (void)stop;
    (void)until;
    return true;
  }

  // See the header comment. Thread-safe.
  virtual uint64_t settledThrough() const = 0;

  // Lets what was offered leave, waiting at most `timeout_nanos`. Returns how many records
  // were still unsettled when it returned (0: all left). Called once, after the source has
  // stopped offering.
  virtual uint64_t drain(int64_t timeout_nanos) = 0;

  // drain() for a source that ended on its own (a finished replay). A sink that waits for
  // acknowledgements waits until every record is settled, and gives up only once nothing
  // was settled for `stall_nanos`; the others drain within `timeout_nanos`. Returns how
  // many records were still unsettled.
  virtual uint64_t drainAll(int64_t timeout_nanos, int64_t stall_nanos) {
    (void)stall_nanos;
    return drain(timeout_nanos);
  }

  // Empty while records can be delivered; otherwise why not (for the health check).
  virtual std::string unavailableReason() const { return {}; }
};

}  // namespace doz::pipeline
