// One libpcap capture handle (live interface or capture file). The only users of <pcap.h> are
// this pair of files.
//
// Threads: exactly one reader calls read(); close() may be called from any thread at any
// time. Lock order when both are held: close_mutex_, then read_mutex_. The reader holds only
// read_mutex_, for the duration of one read (including its timeout waits). A capture file
// that is not a regular file is read through a stream whose waits a stop (or close())
// ends; that stream is read on the reader's thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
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

// What a reader hands each packet to. Both calls run under the handle's read lock, so a
// close() waits until they return.
class PacketReceiver {
 public:
  virtual ~PacketReceiver() = default;
  // One packet: its capture time (nanoseconds since the epoch, a multiple of 1000) and the
  // captured bytes, which are valid only during the call.
  virtual void onPacket(int64_t created_at, std::span<const uint8_t> bytes) = 0;
  // A live read, or one of a capture file that is not a regular file, found nothing ready;
  // called before the reader waits for more.
  virtual void onIdle() = 0;
};

// When libpcap lists no interface named `device`: a line that says so and names those it
// lists, e.g. `no interface "eth9" to capture on (-interface); the interfaces are: lo,
// eth0, any`. Empty when the interface exists or libpcap cannot list them.
std::string missingInterfaceLine(const std::string& device);

class CaptureHandle {
 public:
  enum class ReadOutcome { Packets, End, Error };

  // Opens a live capture: pcap_open_live (to_ms 1000, blocking), then the filter (netmask
  // from pcap_lookupnet, compiled under the process-wide compile lock, installed, freed).
  // Errors carry libpcap's own text (the error buffer, or pcap_geterr for the filter).
  static util::Result<std::unique_ptr<CaptureHandle>> openLive(const LiveOptions& options);
  // Opens a capture file (pcap or pcapng, any byte order), with `filter` installed unless
  // it is empty. Errors: "<path>: <why>" for a file that cannot be opened or is not a
  // capture (libpcap's text, e.g. "unknown file format"); libpcap's text for the filter.
  //
  // A path that is not a regular file (a named pipe, a device) is read as its bytes come:
  // opening never waits for a writer, and every wait for bytes, here for the file's header
  // and in read(), ends when `stop` is requested or close() is called. A named pipe ends
  // when its writer closes it. Returns a null handle (no error) when `stop` was requested
  // before the header arrived.
  static util::Result<std::unique_ptr<CaptureHandle>> openOffline(const std::string& path,
                                                                  const std::string& filter,
                                                                  std::stop_token stop = {});

  ~CaptureHandle();
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;

  // The link-layer type libpcap reports for the handle.
  uint32_t linkType() const { return link_type_; }
  bool live() const { return live_; }

  // Reads the packets that are ready, at most `max_packets`, handing each to `receiver`.
  // A live handle with nothing ready calls receiver.onIdle(), then waits up to one read
  // timeout for the descriptor and tries again. A capture file that is not a regular file
  // calls receiver.onIdle() when it has to wait for bytes, then waits for them, for the
  // writer's close or for the stop. Outcomes:
  //   Packets  at least one packet was read;
  //   End      the handle was closed or stopped, or the capture file is exhausted;
  //   Error    libpcap reported a read error (errorText() tells which). A live handle may
  //            be read again; for a capture file it is final (a file cut inside a frame),
  //            and the packets before the cut have all been handed over.
  // One reader at a time.
  ReadOutcome read(size_t max_packets, PacketReceiver& receiver);

  // libpcap's text for the last Error outcome. Only the reader may call it.
  const std::string& errorText() const { return error_text_; }

  // Stops a read in progress (within about two read timeouts at worst) and closes the
  // handle, reading its counts just before. Idempotent and thread-safe.
  void close();

  // The counts of a live handle: current while open, those read at close() afterwards;
  // nothing for a capture file or when libpcap cannot tell. Takes the read lock, so it waits
  // for a read in progress: call it from the reader between reads, or after close().
  std::optional<CaptureStats> stats();

 private:
  class WaitingInput;

  CaptureHandle(pcap* pcap, bool live);
  util::Status installFilter(const std::string& device, const std::string& filter);
  std::optional<CaptureStats> liveStats();  // under read_mutex_, with pcap_ open

  std::mutex close_mutex_;  // serialises close()
  std::mutex read_mutex_;   // held by a read in progress and by close()
  std::atomic<bool> stop_{false};
  pcap* pcap_;                               // guarded by read_mutex_; nullptr once closed
  std::optional<CaptureStats> final_stats_;  // guarded by read_mutex_; read at close
  const bool live_;
  uint32_t link_type_ = 0;  // set once at open
  int selectable_fd_ = -1;  // set once at open; -1 when none
  // The stream buffer of a capture file; outlives pcap_, which closes the stream.
  std::unique_ptr<char[]> file_buffer_;
  // Set once at open for a capture file that is not a regular file: what the stream reads
  // through. Outlives pcap_ as the buffer does.
  std::unique_ptr<WaitingInput> input_;
  std::string error_text_;  // written by the reader only
};

}  // namespace doz::capture
