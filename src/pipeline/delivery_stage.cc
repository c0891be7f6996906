#include "pipeline/delivery_stage.h"

#include <algorithm>
#include <utility>

namespace doz::pipeline {

DeliveryStage::DeliveryStage(const SourceContext& ctx)
    : ctx_(ctx), named_(ctx.sink.wantsOrigin()), encoded_(ctx.sink.takesEncoding()) {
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
  if (named_) batch.origins.resize(kBatchRecords);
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
  if (filling_.bytes.size() < start + kRoomPerRecord) {
    filling_.bytes.resize(std::max(start + kRoomPerRecord, 2 * filling_.bytes.size()));
  }
  // MarshalTo sizes the record itself and refuses a room that is too short; only a record
  // larger than kRoomPerRecord is sized again, for room made to measure.
  auto written = own_.MarshalTo(std::span<uint8_t>(filling_.bytes).subspan(start));
  if (!written) {
    filling_.bytes.resize(start + own_.Size());
    written = own_.MarshalTo(std::span<uint8_t>(filling_.bytes).subspan(start));
  }
  filling_.ends[filling_.count] = start + *written;
}

void DeliveryStage::commit(RecordOrigin origin) {
  if (encoded_) encodeCommitted();
  if (named_) filling_.origins[filling_.count].assign(origin.id);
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
  bool stopped = false;
  while (auto batch = full_.pop()) {
    size_t offered = 0;
    for (; offered < batch->count && !stopped; ++offered) {
      if (!ctx_.sink.waitForRoom(ctx_.stop)) {
        stopped = true;
        break;
      }
      const size_t i = offered;
      const RecordOrigin origin = named_ ? RecordOrigin{batch->origins[i]} : RecordOrigin{};
      if (encoded_) {
        const size_t start = i == 0 ? 0 : batch->ends[i - 1];
        ctx_.sink.offerEncoded(
            std::span<const uint8_t>(batch->bytes.data() + start, batch->ends[i] - start), origin);
      } else {
        ctx_.sink.offer(std::move(batch->records[i]), origin);
      }
    }
    // Counted once per batch: the counters' atomic adds are not paid per record.
    if (offered != 0) ctx_.countRecords(offered);
    batch->count = 0;
    (void)free_.tryPush(std::move(*batch));
  }
}

}  // namespace doz::pipeline
