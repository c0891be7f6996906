// The process's counters and gauges, shared by the source, the sink and the metrics
// endpoint. Every member is a relaxed atomic on its own cache line, so counting on the hot
// paths costs one uncontended add; the endpoint reads them at scrape time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pipeline/sink.h"

namespace doz::pipeline {

struct alignas(64) Counter {
  std::atomic<uint64_t> value{0};
  void add(uint64_t n = 1) { value.fetch_add(n, std::memory_order_relaxed); }
  uint64_t get() const { return value.load(std::memory_order_relaxed); }
};

// Adds to a Counter from one thread in steps: a hot loop then pays for the shared atomic add
// (a full barrier) once per kStep counts instead of on every one. What is kept here is added
// every kStep calls, on flush() and when the batch ends.
class CounterBatch {
 public:
  static constexpr uint32_t kStep = 256;
  explicit CounterBatch(Counter& counter) : counter_(counter) {}
  ~CounterBatch() { flush(); }
  CounterBatch(const CounterBatch&) = delete;
  CounterBatch& operator=(const CounterBatch&) = delete;

  void add(uint64_t n = 1) {
    pending_ += n;
    if (++calls_ == kStep) flush();
  }
  void flush() {
    if (pending_ != 0) counter_.add(pending_);
    pending_ = 0;
    calls_ = 0;
  }

 private:
  Counter& counter_;
  uint64_t pending_ = 0;
  uint32_t calls_ = 0;
};

struct alignas(64) Gauge {
  std::atomic<int64_t> value{0};
  void set(int64_t v) { value.store(v, std::memory_order_relaxed); }
  void add(int64_t n) { value.fetch_add(n, std::memory_order_relaxed); }
  int64_t get() const { return value.load(std::memory_order_relaxed); }
};

// Why a captured segment did not become a record.
enum class ParseFailure : uint8_t {
  TooSmall,      // "application layer too small!"
  HttpHeader,    // "Failed to parse HTTP header: ..."
  Ajp13Request,  // "Failed to parse AJP13 request: ..."
  Count,
};

// The metrics' reason labels of ParseFailure.
inline std::string_view parseFailureLabel(ParseFailure failure) {
  switch (failure) {
    case ParseFailure::TooSmall:
      return "too_small";
    case ParseFailure::HttpHeader:
      return "http_header";
    case ParseFailure::Ajp13Request:
      return "ajp13_request";
    case ParseFailure::Count:
      break;
  }
  return "unknown";
}

// Why a reassembled request head became no record.
enum class HeadDrop : uint8_t {
  TooLarge,       // longer than the largest head kept
  FlowTableFull,  // its flow made room for others (flows or unfinished head bytes)
  ParseFailed,    // it did not parse
  Unfinished,     // its connection ended (or went idle, or the run did) before the head did
  Count,
};

inline std::string_view headDropLabel(HeadDrop drop) {
  switch (drop) {
    case HeadDrop::TooLarge:
      return "head_too_large";
    case HeadDrop::FlowTableFull:
      return "flow_table_full";
    case HeadDrop::ParseFailed:
      return "parse_failed";
    case HeadDrop::Unfinished:
      return "unfinished";
    case HeadDrop::Count:
      break;
  }
  return "unknown";
}

// What became of a frame read from a capture handle. Every frame read ends in exactly one:
// the ledger that shows from outside that nothing went missing unseen. A frame whose bytes
// met several fates counts under the first of these that applies.
enum class FrameOutcome : uint8_t {
  Request,       // it carried bytes of a request that became a record
  HeadTooLarge,  // it carried bytes of a head dropped for that reason (see HeadDrop)
  FlowTableFull,
  ParseFailed,  // ... or, segment by segment, it looked like a request and did not parse
  Unfinished,
  Gap,         // its bytes were given up with a missing range (a head that lost bytes)
  Duplicate,   // all its bytes had been read before
  NotRequest,  // responses, TLS, bodies of lost requests, other protocols, own delivery
  TooSmall,    // segment by segment: too small to hold a request
  NoData,      // a TCP segment without data (handshakes, acknowledgements)
  Count,
};

// The metrics' outcome labels of FrameOutcome.
inline std::string_view frameOutcomeLabel(FrameOutcome outcome) {
  switch (outcome) {
    case FrameOutcome::Request:
      return "request";
    case FrameOutcome::HeadTooLarge:
      return "head_too_large";
    case FrameOutcome::FlowTableFull:
      return "flow_table_full";
    case FrameOutcome::ParseFailed:
      return "parse_failed";
    case FrameOutcome::Unfinished:
      return "unfinished";
    case FrameOutcome::Gap:
      return "gap";
    case FrameOutcome::Duplicate:
      return "duplicate";
    case FrameOutcome::NotRequest:
      return "not_request";
    case FrameOutcome::TooSmall:
      return "too_small";
    case FrameOutcome::NoData:
      return "no_data";
    case FrameOutcome::Count:
      break;
  }
  return "unknown";
}

// The frame outcome of a head dropped for `drop`.
inline FrameOutcome frameOutcomeOf(HeadDrop drop) {
  switch (drop) {
    case HeadDrop::TooLarge:
      return FrameOutcome::HeadTooLarge;
    case HeadDrop::FlowTableFull:
      return FrameOutcome::FlowTableFull;
    case HeadDrop::ParseFailed:
      return FrameOutcome::ParseFailed;
    case HeadDrop::Unfinished:
    case HeadDrop::Count:
      break;
  }
  return FrameOutcome::Unfinished;
}

inline constexpr size_t kFrameOutcomes = static_cast<size_t>(FrameOutcome::Count);

struct Metrics {
  // Records built by the source (handed to the sink).
  Counter records;
  // Records the sink accepted, by sink kind; records that did not reach it, by reason.
  std::array<Counter, static_cast<size_t>(SinkKind::Count)> delivered;
  std::array<Counter, static_cast<size_t>(DropReason::Count)> dropped;

  // NATS link.
  Gauge nats_connected;       // 0 or 1, the client's own state
  Counter nats_reconnects;    // connections remade (by the client or by the program)
  Gauge nats_buffered_bytes;  // outgoing bytes the client holds

  // Acknowledged delivery through a JetStream stream.
  Counter stream_acknowledged;  // records the stream acknowledged (duplicates included)
  Counter stream_duplicates;    // of those, records the stream already held
  Counter stream_resent;        // publishes repeated after a failed, late or lost ack
  Gauge stream_pending;         // records published and not acknowledged yet

  // Capture.
  Counter packets;  // frames read from the capture handle
  // What became of them: each frame read counts in exactly one.
  std::array<Counter, kFrameOutcomes> frames;
  Counter packets_kernel_dropped;     // summed over every handle of the run
  Counter packets_interface_dropped;  // summed over every handle of the run
  std::array<Counter, static_cast<size_t>(ParseFailure::Count)> parse_failures;
  Gauge capture_open;  // 1 while a capture handle is open

  // Reassembly of TCP streams (with -reassemble).
  Counter reassembly_segments;         // data segments read
  Counter reassembly_requests;         // heads that became records
  Counter reassembly_duplicate_bytes;  // bytes seen before, dropped
  Counter reassembly_gaps;             // missing ranges given up
  Counter reassembly_gap_bytes;
  std::array<Counter, static_cast<size_t>(HeadDrop::Count)> reassembly_heads_dropped;
  Gauge reassembly_flows;  // flows followed now

  // Logs.
  Counter log_lines;
  Counter log_lines_unparsed;
  Counter log_rotations;
  Counter log_bytes_read;
  Gauge log_file_missing;  // 1 while a followed file is absent

  // The source: 1 from the start of the source until it returns.
  Gauge source_running;

  // Reloads of the configuration file (SIGHUP): taken (the new settings run), refused (the
  // file did not pass the check, or the new settings did not start), and when the settings
  // that run now were last loaded (the start, or the last reload taken; Unix seconds).
  Counter reloads_ok;
  Counter reloads_failed;
  Gauge config_loaded_seconds;

  void countFrame(FrameOutcome o, uint64_t n = 1) { frames[static_cast<size_t>(o)].add(n); }
  void countDrop(DropReason r) { dropped[static_cast<size_t>(r)].add(); }
  void countDelivered(SinkKind k) { delivered[static_cast<size_t>(k)].add(); }
};

}  // namespace doz::pipeline
