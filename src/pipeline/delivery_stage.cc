#include "pipeline/delivery_stage.h"

#include <utility>

namespace doz::pipeline {

DeliveryStage::DeliveryStage(const SourceContext& ctx) : ctx_(ctx), named_(ctx.sink.wantsOrigin()) {
  filling_.records.resize(kBatchRecords);
  if (named_) filling_.origins.resize(kBatchRecords);
  thread_ = std::jthread([this] { run(); });
}

DeliveryStage::~DeliveryStage() {
  flush();
  full_.close();
  thread_.join();
}

record::Request& DeliveryStage::next() {
  record::Request& r = filling_.records[filling_.count];
  if (!fresh_) {
    r.Reset();
    fresh_ = true;
  }
  return r;
}

void DeliveryStage::commit(RecordOrigin origin) {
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
    filling_ = Batch{};
    filling_.records.resize(kBatchRecords);
    if (named_) filling_.origins.resize(kBatchRecords);
  }
  filling_.count = 0;
  fresh_ = false;
}

void DeliveryStage::run() {
  bool stopped = false;
  while (auto batch = full_.pop()) {
    for (size_t i = 0; i < batch->count && !stopped; ++i) {
      if (!ctx_.sink.waitForRoom(ctx_.stop)) {
        stopped = true;
        break;
      }
      ctx_.deliver(std::move(batch->records[i]),
                   named_ ? RecordOrigin{batch->origins[i]} : RecordOrigin{});
    }
    batch->count = 0;
    (void)free_.tryPush(std::move(*batch));
  }
}

}  // namespace doz::pipeline
