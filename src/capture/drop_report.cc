#include "capture/drop_report.h"

namespace doz::capture {

void DropTally::add(const std::optional<CaptureStats>& now, pipeline::Metrics& metrics) {
  if (!now) return;
  metrics.packets_kernel_dropped.add(
      static_cast<uint32_t>(now->kernel_dropped - seen_.kernel_dropped));
  metrics.packets_interface_dropped.add(
      static_cast<uint32_t>(now->interface_dropped - seen_.interface_dropped));
  seen_ = *now;
}

std::optional<std::string> DropReport::check(int64_t now, uint64_t kernel_total,
                                             uint64_t interface_total) {
  if (now < next_) return std::nullopt;
  // The next look is one interval after this one, however late this one came.
  next_ = now + interval_;
  const uint64_t kernel = kernel_total - kernel_seen_;
  const uint64_t interface = interface_total - interface_seen_;
  kernel_seen_ = kernel_total;
  interface_seen_ = interface_total;
  if (kernel == 0 && interface == 0) return std::nullopt;
  return "capture dropped " + std::to_string(kernel + interface) + " frames in the last " +
         std::to_string(interval_ / 1'000'000'000) + " s (kernel " + std::to_string(kernel) +
         ", interface " + std::to_string(interface) + ")";
}

}  // namespace doz::capture
