// What the fire-and-forget sinks (NATS, RPC, log service) share: a record is settled as soon
// as offer() returns (delivered or dropped), waitForRoom() never waits, and a record that
// cannot be delivered is dropped, never retried. Each sink only sends; this base numbers the
// offers, counts their outcomes and what a drain left behind.
//
// A record is settled by the time its offer() returns, so settledThrough() is the number of
// offers made. With one offering thread (every source but live capture) that is exactly
// "every record up to this number is settled".
#pragma once

#include <atomic>
#include <cstdint>

#include "pipeline/metrics.h"
#include "pipeline/sink.h"

namespace doz::delivery {

class FireAndForgetSink : public pipeline::Sink {
 public:
  uint64_t settledThrough() const final { return offered_.load(std::memory_order_acquire); }

 protected:
  // `metrics` must outlive the sink.
  explicit FireAndForgetSink(pipeline::Metrics& metrics) : metrics_(metrics) {}

  // The next offer's outcome, numbered and not yet accepted; first thing in every offer.
  pipeline::Offered numberOffer();
  // Counts `offered` as delivered through kind() or as dropped with its reason; returns it.
  pipeline::Offered counted(pipeline::Offered offered);
  // Counts `offered` only when it was dropped (its delivery is counted once it is known);
  // returns it.
  pipeline::Offered dropCounted(pipeline::Offered offered);
  // Counts `left` records as not drained; returns it.
  uint64_t notDrained(uint64_t left);

  pipeline::Metrics& metrics_;

 private:
  std::atomic<uint64_t> offered_{0};
};

}  // namespace doz::delivery
