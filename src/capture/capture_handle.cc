#include "capture/capture_handle.h"

#include <pcap.h>
#include <stdio_ext.h>
#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "capture/filter_check.h"
#include "util/os_error.h"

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
  pcap_t* pcap = pcap_open_live(options.device.c_str(), static_cast<int32_t>(options.snapshot_len),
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

util::Result<std::unique_ptr<CaptureHandle>> CaptureHandle::openOffline(const std::string& path,
                                                                        const std::string& filter) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  // Our own stream with a large buffer: libpcap reads the file through it record by record,
  // two reads per record, from the reader thread alone (so the stream needs no locking).
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return util::pathError(path, util::systemErrorText(errno));
  // The buffer must be ours: given none, the C library keeps its default of one page.
  auto buffer = std::make_unique_for_overwrite<char[]>(kSavefileBufferBytes);
  std::setvbuf(file, buffer.get(), _IOFBF, kSavefileBufferBytes);
  __fsetlocking(file, FSETLOCKING_BYCALLER);
  pcap_t* pcap = pcap_fopen_offline(file, errbuf);  // owns `file` once it succeeds
  if (pcap == nullptr) {
    std::fclose(file);
    return util::makeError(path + ": " + errbuf, util::ErrorKind::Invalid);
  }
  std::unique_ptr<CaptureHandle> handle(new CaptureHandle(pcap, false));
  handle->file_buffer_ = std::move(buffer);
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

namespace {

// Carries the receiver through libpcap's C callback.
void deliverPacket(u_char* user, const pcap_pkthdr* header, const u_char* data) {
  const int64_t created_at =
      int64_t{header->ts.tv_sec} * 1000000000 + int64_t{header->ts.tv_usec} * 1000;
  reinterpret_cast<PacketReceiver*>(user)->onPacket(created_at,
                                                    std::span<const uint8_t>(data, header->caplen));
}

}  // namespace

CaptureHandle::ReadOutcome CaptureHandle::read(size_t max_packets, PacketReceiver& receiver) {
  std::lock_guard lock(read_mutex_);
  if (pcap_ == nullptr) return ReadOutcome::End;
  const int count = static_cast<int>(std::min<size_t>(max_packets, 1 << 20));
  while (!stop_.load(std::memory_order_acquire)) {
    const int rc = pcap_dispatch(pcap_, count > 0 ? count : 1, deliverPacket,
                                 reinterpret_cast<u_char*>(&receiver));
    if (rc > 0) return ReadOutcome::Packets;
    if (rc == 0) {
      // A capture file is exhausted; a live handle has nothing ready.
      if (!live_) return ReadOutcome::End;
      receiver.onIdle();
      // Wait for the descriptor, at most one read timeout, so a stop is noticed within
      // about two timeouts.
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
    error_text_ = pcap_geterr(pcap_);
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
