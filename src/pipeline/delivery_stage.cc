#include "pipeline/delivery_stage.h"

#include <algorithm>
#include <utility>

namespace doz::pipeline {

DeliveryStage::DeliveryStage(Outlet& outlet)
    : outlet_(outlet), encoded_(outlet.takesEncoding()), named_(outlet.namesRecords()) {
  filling_ = emptyBatch();
  thread_ = std::jthread([this] { run(); });
}

DeliveryStage::~DeliveryStage() {
  flush();
  full_.close();
  thread_.join();
}

DeliveryStage::Batch DeliveryStage::emptyBatch() const {
  Batch batch;
  if (encoded_) {
    batch.ends.resize(kBatchRecords);
  } else {
    batch.records.resize(kBatchRecords);
  }
  batch.places.resize(kBatchRecords);
  return batch;
}

record::Request& DeliveryStage::next() {
  record::Request& r = encoded_ ? own_ : filling_.records[filling_.count];
  if (!fresh_) {
    r.Reset();
    fresh_ = true;
  }
  return r;
}

// Appends own_'s encoding to the batch. `bytes` only grows: a reused batch keeps its room.
void DeliveryStage::encodeCommitted() {
  const size_t start = filling_.count == 0 ? 0 : filling_.ends[filling_.count - 1];
  const size_t size = own_.Size();
  if (filling_.bytes.size() < start + size) {
    filling_.bytes.resize(std::max(start + size, 2 * filling_.bytes.size()));
  }
  // The room holds `size` bytes, so this cannot fail.
  (void)own_.MarshalToSized(std::span<uint8_t>(filling_.bytes).subspan(start), size);
  filling_.ends[filling_.count] = start + size;
}

void DeliveryStage::commit(SourcePlace place) {
  if (encoded_) encodeCommitted();
  filling_.places[filling_.count] = place;
  fresh_ = false;
  if (++filling_.count == kBatchRecords) flush();
}

void DeliveryStage::flush() {
  if (filling_.count == 0) return;
  (void)full_.push(std::move(filling_));
  if (auto recycled = free_.tryPop()) {
    filling_ = std::move(*recycled);
  } else {
    filling_ = emptyBatch();
  }
  filling_.count = 0;
  if (!encoded_) fresh_ = false;
}

void DeliveryStage::run() {
  // Read once: the stage object shares cache lines with what the source thread writes for
  // every record (the batch being filled), and the outlet sits on another thread's stack, so
  // the loop below touches neither.
  Outlet& outlet = outlet_;
  Sink& sink = outlet.sink_;
  const bool encoded = encoded_;
  const bool named = named_;
  const bool waits = outlet.waits_;
  while (auto batch = full_.pop()) {
    for (size_t i = 0; i < batch->count; ++i) {
      if (waits) (void)outlet.waitForRoomInSink();
      const RecordOrigin origin = named ? Outlet::nameOf(batch->places[i]) : RecordOrigin{};
      if (encoded) {
        const size_t start = i == 0 ? 0 : batch->ends[i - 1];
        sink.offerEncoded(
            std::span<const uint8_t>(batch->bytes.data() + start, batch->ends[i] - start), origin);
      } else {
        sink.offer(std::move(batch->records[i]), origin);
      }
    }
    // Counted once per batch, not with an atomic add per record.
    if (batch->count != 0) outlet.count(batch->count);
    batch->count = 0;
    (void)free_.tryPush(std::move(*batch));
  }
}

}  // namespace doz::pipeline
