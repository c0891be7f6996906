#include "capture/capture_handle.h"

#include <pcap.h>
#include <sys/select.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "capture/filter_check.h"

namespace doz::capture {
namespace {

constexpr size_t kSavefileBufferBytes = 1 << 20;

}  // namespace

CaptureHandle::CaptureHandle(pcap_t* pcap, bool live) : pcap_(pcap), live_(live) {
  link_type_ = static_cast<uint32_t>(pcap_datalink(pcap_));
  selectable_fd_ = live_ ? pcap_get_selectable_fd(pcap_) : -1;
}

CaptureHandle::~CaptureHandle() { close(); }

util::Result<std::unique_ptr<CaptureHandle>> CaptureHandle::openLive(const LiveOptions& options) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* pcap =
      pcap_open_live(options.device.c_str(), static_cast<int32_t>(options.snapshot_len),
                     options.promiscuous ? 1 : 0, kReadTimeoutMillis, errbuf);
  if (pcap == nullptr) return util::makeError(errbuf, util::ErrorKind::Io);
  // Non-blocking reads: when nothing is ready the reader hands its partial batch over at
  // once and then waits on the selectable descriptor, so a lone request is not held back
  // until the next packet arrives.
  if (pcap_setnonblock(pcap, 1, errbuf) != 0) {
    pcap_close(pcap);
    return util::makeError(errbuf, util::ErrorKind::Io);
  }
  std::unique_ptr<CaptureHandle> handle(new CaptureHandle(pcap, true));
  if (auto status = handle->installFilter(options.device, options.filter); !status) {
    return status.error();
  }
  return handle;
}

util::Result<std::unique_ptr<CaptureHandle>> CaptureHandle::openOffline(
    const std::string& path, const std::string& filter) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  // Our own stream with a large buffer: libpcap reads the file through it record by record.
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::snprintf(errbuf, sizeof errbuf, "%s: %s", path.c_str(), std::strerror(errno));
    return util::makeError(errbuf, util::ErrorKind::Io);
  }
  std::setvbuf(file, nullptr, _IOFBF, kSavefileBufferBytes);
  pcap_t* pcap = pcap_fopen_offline(file, errbuf);  // owns `file` once it succeeds
  if (pcap == nullptr) {
    std::fclose(file);
    return util::makeError(errbuf, util::ErrorKind::Io);
  }
  std::unique_ptr<CaptureHandle> handle(new CaptureHandle(pcap, false));
  if (!filter.empty()) {
    if (auto status = handle->installFilter("", filter); !status) return status.error();
  }
  return handle;
}

util::Status CaptureHandle::installFilter(const std::string& device, const std::string& filter) {
  bpf_u_int32 net = 0;
  bpf_u_int32 mask = 0;
  if (!device.empty()) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    if (pcap_lookupnet(device.c_str(), &net, &mask, errbuf) != 0) mask = 0;
  }
  bpf_program program{};
  {
    std::lock_guard lock(filterCompileMutex());
    if (pcap_compile(pcap_, &program, filter.c_str(), 1, mask) == -1) {
      return util::makeError(pcap_geterr(pcap_), util::ErrorKind::Invalid);
    }
  }
  const int installed = pcap_setfilter(pcap_, &program);
  pcap_freecode(&program);
  if (installed == -1) return util::makeError(pcap_geterr(pcap_), util::ErrorKind::Invalid);
  return {};
}

CaptureHandle::ReadOutcome CaptureHandle::read(const PacketFn& on_packet,
                                                const std::function<void()>& on_idle) {
  std::lock_guard lock(read_mutex_);
  if (pcap_ == nullptr) return ReadOutcome::End;
  while (!stop_.load(std::memory_order_acquire)) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int rc = pcap_next_ex(pcap_, &header, &data);
    if (rc == 1) {
      const int64_t created_at = int64_t{header->ts.tv_sec} * 1000000000 +
                                 int64_t{header->ts.tv_usec} * 1000;
      on_packet(created_at, std::span<const uint8_t>(data, header->caplen));
      return ReadOutcome::Packet;
    }
    if (rc == 0) {
      if (on_idle) on_idle();
      // The read timeout expired: wait for the descriptor, at most one more timeout, so a
      // stop is noticed within about two timeouts.
      if (selectable_fd_ >= 0) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(selectable_fd_, &readable);
        timeval timeout{kReadTimeoutMillis / 1000, (kReadTimeoutMillis % 1000) * 1000};
        (void)select(selectable_fd_ + 1, &readable, nullptr, nullptr, &timeout);
      }
      continue;
    }
    if (rc == PCAP_ERROR_BREAK) return ReadOutcome::End;
    return ReadOutcome::Error;
  }
  return ReadOutcome::End;
}

void CaptureHandle::close() {
  std::lock_guard close_lock(close_mutex_);
  stop_.store(true, std::memory_order_release);
  // pcap_ only changes under both locks, so reading it under close_mutex_ is safe; the
  // break wakes a reader blocked inside libpcap's own wait.
  if (pcap_ != nullptr) pcap_breakloop(pcap_);
  std::lock_guard read_lock(read_mutex_);
  if (pcap_ != nullptr) {
    final_stats_ = liveStats();
    pcap_close(pcap_);
    pcap_ = nullptr;
  }
}

std::optional<CaptureStats> CaptureHandle::stats() {
  std::lock_guard lock(read_mutex_);
  return pcap_ != nullptr ? liveStats() : final_stats_;
}

std::optional<CaptureStats> CaptureHandle::liveStats() {
  pcap_stat raw{};
  if (!live_ || pcap_stats(pcap_, &raw) != 0) return std::nullopt;
  return CaptureStats{raw.ps_recv, raw.ps_drop, raw.ps_ifdrop};
}

}  // namespace doz::capture
