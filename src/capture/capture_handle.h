// One libpcap capture handle (live interface or savefile). The only users of <pcap.h> are
// this pair of files.
//
// Threads: exactly one reader calls read(); close() may be called from any thread at any
// time. Lock order when both are held: close_mutex_, then read_mutex_. The reader holds only
// read_mutex_, for the duration of one read (including its timeout waits).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "util/result.h"

struct pcap;

namespace doz::capture {

// The read timeout handed to libpcap, and the longest wait on the descriptor after it.
inline constexpr int kReadTimeoutMillis = 1000;

// libpcap's counts for one handle since it was opened (pcap_stats). They are 32 bits wide
// and wrap; a reader of them takes differences modulo 2^32.
struct CaptureStats {
  uint32_t received = 0;           // frames that passed the filter
  uint32_t kernel_dropped = 0;     // dropped for want of room in the kernel's buffer
  uint32_t interface_dropped = 0;  // dropped by the interface (promiscuous captures only)
};

// The settings of one live open.
struct LiveOptions {
  std::string device;
  std::string filter;
  int64_t snapshot_len = 8192;
  bool promiscuous = false;
};

class CaptureHandle {
 public:
  // Called with the capture time (nanoseconds since the epoch, a multiple of 1000) and the
  // captured bytes, which are valid only during the call.
  using PacketFn = std::function<void(int64_t created_at, std::span<const uint8_t> bytes)>;
  enum class ReadOutcome { Packet, End, Error };

  // Opens a live capture: pcap_open_live (to_ms 1000, blocking), then the filter (netmask
  // from pcap_lookupnet, compiled under the process-wide compile lock, installed, freed).
  // Errors carry libpcap's own text (the error buffer, or pcap_geterr for the filter).
  static util::Result<std::unique_ptr<CaptureHandle>> openLive(const LiveOptions& options);
  // Opens a savefile, with `filter` installed unless it is empty.
  static util::Result<std::unique_ptr<CaptureHandle>> openOffline(const std::string& path,
                                                                  const std::string& filter);

  ~CaptureHandle();
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;

  // The link-layer type libpcap reports for the handle.
  uint32_t linkType() const { return link_type_; }

  // Reads the next packet and, for Packet, calls `on_packet` while still holding the read
  // lock (so the bytes stay valid). `on_idle` is called each time libpcap's read timeout
  // passes without a packet, before waiting on. End: the handle was closed, stopped, or the
  // savefile is exhausted. Error: libpcap reported a read error (the caller may read again).
  // Both callbacks run under the read lock, so a close() waits until they return.
  ReadOutcome read(const PacketFn& on_packet, const std::function<void()>& on_idle);

  // Stops a read in progress (within about two read timeouts at worst) and closes the
  // handle, reading its counts just before. Idempotent and thread-safe.
  void close();

  // The counts of a live handle: current while open, those read at close() afterwards;
  // nothing for a savefile or when libpcap cannot tell. Takes the read lock, so it waits for
  // a read in progress: call it from the reader between reads, or after close().
  std::optional<CaptureStats> stats();

 private:
  CaptureHandle(pcap* pcap, bool live);
  util::Status installFilter(const std::string& device, const std::string& filter);
  std::optional<CaptureStats> liveStats();  // under read_mutex_, with pcap_ open

  std::mutex close_mutex_;       // serialises close()
  std::mutex read_mutex_;        // held by a read in progress and by close()
  std::atomic<bool> stop_{false};
  pcap* pcap_;                   // guarded by read_mutex_; nullptr once closed
  std::optional<CaptureStats> final_stats_;  // guarded by read_mutex_; read at close
  const bool live_;
  uint32_t link_type_ = 0;       // set once at open
  int selectable_fd_ = -1;       // set once at open; -1 when none
};

}  // namespace doz::capture
