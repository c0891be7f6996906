// The one door out of every source: the only caller of the run's Sink.
//
// A source hands each finished record to the outlet, from its own thread (deliver) or through
// a DeliveryStage that batches them onto a thread of their own. The outlet
//   - waits for room in the sink before each offer, so a sink that makes sources pause (the
//     acknowledged stream while its window is full or its connection away) holds every
//     source alike: a reader waits, a capture's workers wait and its queue then fills;
//   - names each record by its place in the input (SourcePlace) when the sink keeps names,
//     so that sources need not ask what the sink wants;
//   - counts every record handed over (Metrics::records and the per-second requestCount).
//
// Stop: once the source's stop is requested, waitToRead() says to read no more, but the
// records a source has already built still go out: each waits for room at most until
// kAfterStopNanos past the moment the outlet first saw the stop, and is then offered
// whatever the room (the sink drops, and counts, what it cannot take).
//
// Threads: every member is safe to call from any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>

#include "pipeline/metrics.h"
#include "pipeline/sink.h"
#include "record/request.h"
#include "util/file_identity.h"

namespace doz::pipeline {

// Where a record came from in its input: the file, and a position in it (a line's first
// byte, a frame's number). The same input gives the same places on every run. No file: the
// record has no place, and a sink that keeps names names it itself.
struct SourcePlace {
  const util::FileIdentity* file = nullptr;  // must outlive the hand-over
  uint64_t position = 0;
};

class Outlet {
 public:
  // How long, after a stop, records already built may wait for room before they are offered
  // regardless. Well inside the run's drain bound, which comes after it.
  static constexpr int64_t kAfterStopNanos = 3'000'000'000;

  // `sink`, `metrics` and `request_count` must outlive the outlet; `stop` is the source's.
  Outlet(Sink& sink, Metrics& metrics, std::atomic<uint64_t>& request_count, std::stop_token stop);
  Outlet(const Outlet&) = delete;
  Outlet& operator=(const Outlet&) = delete;

  // For a source about to read its next item: waits while the sink has no room. False once
  // the stop is requested (before or during the wait): read nothing more.
  bool waitToRead();

  // Hands one finished record to the sink: waits for room, names it by `place` when the sink
  // keeps names, counts it and offers it. The offer's outcome.
  Offered deliver(record::Request&& request, SourcePlace place = {});

  // The highest sequence number through which every record handed over is settled
  // (Sink::settledThrough).
  uint64_t settledThrough() const { return sink_.settledThrough(); }

  // Once the source has returned: lets what the sink holds leave (Sink::drain, or
  // Sink::drainAll for a source that ended on its own). How many records were left.
  uint64_t drain(int64_t timeout_nanos) { return sink_.drain(timeout_nanos); }
  uint64_t drainAll(int64_t timeout_nanos, int64_t stall_nanos) {
    return sink_.drainAll(timeout_nanos, stall_nanos);
  }

 private:
  friend class DeliveryStage;

  // Waits for room for a record already built (see the header comment on a stop). False when
  // it gave up and the record is to be offered without room.
  bool waitForRoom() { return !waits_ || waitForRoomInSink(); }
  bool waitForRoomInSink();
  // The record's name for a sink that keeps names; empty without a place.
  static RecordOrigin nameOf(SourcePlace place);
  bool namesRecords() const { return sink_.wantsOrigin(); }
  void count(uint64_t records);
  // When waits for room end after a stop (steady clock, nanoseconds); fixed by the first call.
  std::chrono::steady_clock::time_point afterStopDeadline();
  bool takesEncoding() const { return sink_.takesEncoding(); }

  Sink& sink_;
  Metrics& metrics_;
  std::atomic<uint64_t>& request_count_;
  const std::stop_token stop_;
  const bool waits_;  // the sink may have no room (Sink::waitsForRoom)
  // Nanoseconds of the steady clock at which waits end after a stop; 0 until the stop is seen.
  std::atomic<int64_t> after_stop_deadline_{0};
};

}  // namespace doz::pipeline
