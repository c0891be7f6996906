#include "capture/filter_check.h"

#include <pcap.h>

namespace doz::capture {
namespace {

// libpcap's MAXIMUM_SNAPLEN.
constexpr int kMaxSnapshotLen = 262144;

}  // namespace

std::mutex& filterCompileMutex() {
  static std::mutex m;
  return m;
}

util::Status checkFilter(const std::string& filter, int64_t snapshot_len) {
  // A live open replaces a length that is not positive or beyond libpcap's maximum by
  // that maximum; a dead handle takes the length as it is.
  const int snap = snapshot_len > 0 && snapshot_len <= kMaxSnapshotLen
                       ? static_cast<int>(snapshot_len)
                       : kMaxSnapshotLen;
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, snap);
  if (dead == nullptr) {
    return util::makeError("cannot create a filter compiler", util::ErrorKind::Internal);
  }
  bpf_program program{};
  util::Status status;
  {
    std::lock_guard lock(filterCompileMutex());
    if (pcap_compile(dead, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) {
      status = util::makeError(pcap_geterr(dead), util::ErrorKind::Invalid);
    } else {
      pcap_freecode(&program);
    }
  }
  pcap_close(dead);
  return status;
}

}  // namespace doz::capture
