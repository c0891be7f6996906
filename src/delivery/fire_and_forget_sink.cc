#include "delivery/fire_and_forget_sink.h"

#include <cstddef>

namespace doz::delivery {

pipeline::Offered FireAndForgetSink::numberOffer() {
  return pipeline::Offered{.sequence = offered_.fetch_add(1, std::memory_order_acq_rel) + 1};
}

pipeline::Offered FireAndForgetSink::counted(pipeline::Offered offered) {
  if (offered.accepted) {
    metrics_.countDelivered(kind());
  } else {
    metrics_.countDrop(offered.reason);
  }
  return offered;
}

pipeline::Offered FireAndForgetSink::dropCounted(pipeline::Offered offered) {
  if (!offered.accepted) metrics_.countDrop(offered.reason);
  return offered;
}

uint64_t FireAndForgetSink::notDrained(uint64_t left) {
  metrics_.dropped[static_cast<size_t>(pipeline::DropReason::NotDrained)].add(left);
  return left;
}

}  // namespace doz::delivery
