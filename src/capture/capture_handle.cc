#include "capture/capture_handle.h"

#include <fcntl.h>
#include <pcap.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "capture/filter_check.h"
#include "util/os_error.h"
#include "util/quoted_text.h"

namespace doz::capture {
namespace {

constexpr size_t kSavefileBufferBytes = 1 << 20;

}  // namespace

// The bytes of a capture file that is not a regular file: a named pipe whose writer has not
// come yet or keeps it open without sending, a device. libpcap reads them through a stream
// of ours (fopencookie) whose every wait is a poll(2) on the descriptor together with an
// eventfd that wake() signals, so a stop ends the wait wherever libpcap stands. Once woken,
// every read fails (ECANCELED).
//
// Threads: the stream is read on one thread at a time (the opener, then the reader);
// wake() and woken() from any thread.
class CaptureHandle::WaitingInput {
 public:
  // Takes `fd` (opened with O_NONBLOCK), which the stream closes. Wakes at once when `stop`
  // is requested already.
  static util::Result<std::unique_ptr<WaitingInput>> make(int fd, std::stop_token stop) {
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) return util::makeError(util::systemErrorText(errno), util::ErrorKind::Io);
    std::unique_ptr<WaitingInput> input(new WaitingInput(fd, wake_fd));
    input->on_stop_.emplace(std::move(stop), WakeOnStop{input.get()});
    return input;
  }
  ~WaitingInput() {
    on_stop_.reset();  // before the eventfd it signals goes
    ::close(wake_fd_);
  }
  WaitingInput(const WaitingInput&) = delete;
  WaitingInput& operator=(const WaitingInput&) = delete;

  // The stream for libpcap, which closes the descriptor; null (errno set) when it cannot be
  // made. Must be closed before the object goes.
  FILE* stream() {
    static const cookie_io_functions_t kFunctions{
        .read = [](void* self, char* buffer, size_t size) -> ssize_t {
          return static_cast<WaitingInput*>(self)->read(buffer, size);
        },
        .write = nullptr,
        .seek = nullptr,
        .close = [](void* self) { return ::close(static_cast<WaitingInput*>(self)->fd_); },
    };
    return ::fopencookie(this, "rb", kFunctions);
  }

  // Told when a read is about to wait for bytes (null: nobody); set by the reading thread.
  void setIdleReceiver(PacketReceiver* receiver) { idle_receiver_ = receiver; }

  void wake() {
    woken_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  bool woken() const { return woken_.load(std::memory_order_acquire); }

 private:
  struct WakeOnStop {
    WaitingInput* input;
    void operator()() const noexcept { input->wake(); }
  };

  WaitingInput(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  // The stream's read: the bytes that are ready, at most `size`; 0 once the writer has
  // closed a pipe (or at a device's end); -1 with errno once woken or when read(2) fails.
  ssize_t read(char* buffer, size_t size) {
    bool told_idle = idle_receiver_ == nullptr;
    for (;;) {
      if (woken()) {
        errno = ECANCELED;
        return -1;
      }
      // A pipe that never had a writer reports neither data nor a hang-up, so this waits
      // for the first writer too; read(2) alone would find the end at once.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, told_idle ? -1 : 0);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (ready == 0) {  // nothing yet: what was read so far goes on before the wait
        idle_receiver_->onIdle();
        told_idle = true;
        continue;
      }
      if (fds[1].revents != 0) continue;
      const ssize_t got = ::read(fd_, buffer, size);
      if (got >= 0) return got;
      if (errno != EAGAIN && errno != EINTR) return -1;
    }
  }

  const int fd_;
  const int wake_fd_;
  std::atomic<bool> woken_{false};
  PacketReceiver* idle_receiver_ = nullptr;  // used by the reading thread only
  std::optional<std::stop_callback<WakeOnStop>> on_stop_;
};

std::string missingInterfaceLine(const std::string& device) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* all = nullptr;
  if (pcap_findalldevs(&all, errbuf) != 0) return {};
  std::string names;
  bool found = false;
  for (const pcap_if_t* dev = all; dev != nullptr; dev = dev->next) {
    if (dev->name == nullptr) continue;
    if (device == dev->name) found = true;
    if (!names.empty()) names += ", ";
    names += dev->name;
  }
  pcap_freealldevs(all);
  if (found || names.empty()) return {};
  return "no interface " + util::quoteText(device) +
         " to capture on (-interface); the interfaces are: " + names;
}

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
                                                                        const std::string& filter,
                                                                        std::stop_token stop) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  // Without O_NONBLOCK, opening a named pipe would wait in open(2) for a writer, deaf to a
  // stop.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return util::pathError(path, util::systemErrorText(errno));
  struct stat st {};
  std::unique_ptr<WaitingInput> input;
  FILE* file = nullptr;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A regular file never waits: libpcap reads it through a plain stream.
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file = ::fdopen(fd, "rb");
  } else {
    auto made = WaitingInput::make(fd, std::move(stop));
    if (!made) {
      ::close(fd);
      return util::pathError(path, made.message());
    }
    input = std::move(*made);
    file = input->stream();
  }
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    return util::pathError(path, util::systemErrorText(err));
  }
  // Our own stream with a large buffer: libpcap reads the file through it record by record,
  // two reads per record, from the reader thread alone (so the stream needs no locking).
  // The buffer must be ours: given none, the C library keeps its default of one page.
  auto buffer = std::make_unique_for_overwrite<char[]>(kSavefileBufferBytes);
  std::setvbuf(file, buffer.get(), _IOFBF, kSavefileBufferBytes);
  __fsetlocking(file, FSETLOCKING_BYCALLER);
  pcap_t* pcap = pcap_fopen_offline(file, errbuf);  // owns `file` once it succeeds
  if (pcap == nullptr) {
    std::fclose(file);
    if (input != nullptr && input->woken()) return std::unique_ptr<CaptureHandle>();
    return util::makeError(path + ": " + errbuf, util::ErrorKind::Invalid);
  }
  std::unique_ptr<CaptureHandle> handle(new CaptureHandle(pcap, false));
  handle->file_buffer_ = std::move(buffer);
  handle->input_ = std::move(input);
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
    if (input_ != nullptr) input_->setIdleReceiver(&receiver);
    const int rc = pcap_dispatch(pcap_, count > 0 ? count : 1, deliverPacket,
                                 reinterpret_cast<u_char*>(&receiver));
    if (input_ != nullptr) {
      input_->setIdleReceiver(nullptr);
      // A wait cut short by the stop fails libpcap's read; the frames before it are handed
      // over all the same.
      if (input_->woken()) return ReadOutcome::End;
    }
    if (rc > 0) return ReadOutcome::Packets;
    if (rc == 0) {
      // A capture file is exhausted; a live handle has nothing ready.
      if (!live_) return ReadOutcome::End;
      receiver.onIdle();
      // Wait for the descriptor, at most one read timeout, so a stop is noticed within
      // about two timeouts.
      if (selectable_fd_ >= 0) {
        // poll, not select: the descriptor may lie beyond FD_SETSIZE once the process holds
        // many files (the metrics endpoint raises the limit for its connections).
        pollfd readable{.fd = selectable_fd_, .events = POLLIN, .revents = 0};
        (void)::poll(&readable, 1, static_cast<int>(kReadTimeoutMillis));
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
  // break wakes a reader blocked inside libpcap's own wait, wake() one waiting for the bytes
  // of a capture file.
  if (pcap_ != nullptr) pcap_breakloop(pcap_);
  if (input_ != nullptr) input_->wake();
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
