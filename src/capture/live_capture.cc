#include "capture/live_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "capture/capture_handle.h"
#include "capture/drop_report.h"
#include "capture/frame_decoder.h"
#include "capture/packet_path.h"
#include "capture/worker_pool.h"
#include "net/ip_checker.h"
#include "util/bounded_queue.h"
#include "util/file_identity.h"
#include "util/log.h"

namespace doz::capture {
namespace {

// Pause after a libpcap read error, so a handle that keeps failing (interface gone) does
// not spin a core until the next re-open.
constexpr int64_t kReadErrorPauseNanos = 10'000'000;

// One decoded TCP segment with its own copy of what the packet path needs. Its payload is
// kept in its batch's byte store (see SegmentBatch), at payload_offset.
struct CapturedSegment {
  int64_t created_at = 0;
  uint64_t frame_number = 0;  // 1-based, among the frames the run has read
  uint8_t address_size = 0;   // 0, 4 or 16
  std::array<uint8_t, 16> ip_src{};
  std::array<uint8_t, 16> ip_dst{};
  uint16_t port_src = 0;
  uint16_t port_dst = 0;
  uint32_t seq = 0;
  size_t payload_offset = 0;
  size_t payload_size = 0;

  // Copies the frame's fields here and appends its payload to `bytes`.
  void assign(const DecodedFrame& frame, int64_t time, uint64_t number,
              std::vector<uint8_t>& bytes) {
    created_at = time;
    frame_number = number;
    address_size = static_cast<uint8_t>(std::min<size_t>(frame.ip_src.size(), 16));
    std::memcpy(ip_src.data(), frame.ip_src.data(), address_size);
    std::memcpy(ip_dst.data(), frame.ip_dst.data(), address_size);
    port_src = frame.port_src;
    port_dst = frame.port_dst;
    seq = frame.seq;
    payload_offset = bytes.size();
    payload_size = frame.payload.size();
    bytes.insert(bytes.end(), frame.payload.begin(), frame.payload.end());
  }

  // The segment as a decoded frame, its payload in `bytes` (its batch's store).
  DecodedFrame view(const std::vector<uint8_t>& bytes) const {
    DecodedFrame frame;
    frame.ip_src = std::span<const uint8_t>(ip_src.data(), address_size);
    frame.ip_dst = std::span<const uint8_t>(ip_dst.data(), address_size);
    frame.has_tcp = true;
    frame.port_src = port_src;
    frame.port_dst = port_dst;
    frame.seq = seq;
    frame.payload = std::span<const uint8_t>(bytes.data() + payload_offset, payload_size);
    return frame;
  }
};

// Segments travel to the workers in batches, so the queue's lock and wake-ups are paid once
// per batch rather than once per packet. A batch's payloads lie one after the other in one
// byte store: the reader writes them, and the workers read them, as one sequential run of
// memory rather than as scattered buffers, so fewer cache lines and pages are touched and
// the processor's prefetching follows along. Batches (and their stores) are recycled, so a
// steady stream allocates nothing per packet.
constexpr size_t kBatchSize = 64;
// At most this many segments wait in the queue (the packet queue's capacity).
constexpr size_t kQueuedBatches = kPacketQueueCapacity / kBatchSize;
// The workers beyond the first join in while this many batches wait: a load that one
// worker keeps up with stays on that worker, with no second thread contending for the
// sink's and the log's locks or being woken for a batch or two; a burst, or a capture file
// read faster than one worker goes, brings in the rest well before the queue is full.
constexpr size_t kHelperBacklog = kQueuedBatches / 2;
// The room first given to a batch's byte store: a full-size Ethernet payload per segment.
// A store grows past it when larger segments come (offloaded or jumbo frames) and keeps
// what it grew to.
constexpr size_t kBatchBytes = kBatchSize * 1500;
// Frames read from libpcap per read call (one lock, one libpcap loop).
constexpr size_t kFramesPerRead = 256;

struct SegmentBatch {
  std::vector<CapturedSegment> segments;  // the first `count` are filled
  size_t count = 0;
  std::vector<uint8_t> bytes;  // the payloads of the filled segments, in order

  void clear() {
    count = 0;
    bytes.clear();  // keeps its room
  }
};

// The worker pool and the free list of batches between the reader and the workers.
class Workers {
 public:
  explicit Workers(const PacketEnv& env)
      : free_(kQueuedBatches + 2 * WorkerPool<SegmentBatch>::defaultThreads() + 2),
        pool_(
            WorkerPool<SegmentBatch>::defaultThreads(), kQueuedBatches,
            [this, &env](SegmentBatch&& batch) {
              for (size_t i = 0; i < batch.count; ++i) {
                const CapturedSegment& segment = batch.segments[i];
                processPacket(env, segment.view(batch.bytes), segment.created_at,
                              segment.frame_number);
              }
              batch.clear();
              (void)free_.tryPush(std::move(batch));
            },
            kHelperBacklog) {}

  // An empty batch, recycled when one is free.
  SegmentBatch take() {
    if (auto batch = free_.tryPop()) return std::move(*batch);
    SegmentBatch batch;
    batch.segments.resize(kBatchSize);
    batch.bytes.reserve(kBatchBytes);
    return batch;
  }
  // Waits for room; false once finish() has begun.
  bool push(SegmentBatch&& batch) { return pool_.push(std::move(batch)); }
  // Processes what is queued, then joins the workers.
  void finish() { pool_.finish(); }

 private:
  util::BoundedQueue<SegmentBatch> free_;
  WorkerPool<SegmentBatch> pool_;  // declared last: its workers use free_
};

// The reader's side of the packet queue: decodes each frame in place and collects the TCP
// segments with data into batches. A batch is handed over when full, when a live read finds
// nothing ready, and at the end; the frames read are added to metrics.packets then. Every
// frame read advances `frame_number`, which numbers the frames of the whole run.
class SegmentCollector final : public PacketReceiver {
 public:
  SegmentCollector(uint32_t link_type, Workers& workers, pipeline::Metrics& metrics,
                   uint64_t& frame_number)
      : link_type_(link_type),
        workers_(workers),
        metrics_(metrics),
        frame_number_(frame_number),
        batch_(workers.take()) {}

  void onPacket(int64_t created_at, std::span<const uint8_t> bytes) override {
    ++frames_;
    ++frame_number_;
    const DecodedFrame frame = decodeFrame(link_type_, bytes);
    if (!carriesPayload(frame)) return;
    batch_.segments[batch_.count++].assign(frame, created_at, frame_number_, batch_.bytes);
    if (batch_.count == kBatchSize) handOver();
  }
  void onIdle() override { handOver(); }

  // False once the workers take no more.
  bool handOver() {
    if (frames_ > 0) {
      metrics_.packets.add(frames_);
      frames_ = 0;
    }
    if (batch_.count == 0) return open_;
    open_ = workers_.push(std::move(batch_)) && open_;
    batch_ = workers_.take();
    return open_;
  }
  bool open() const { return open_; }

 private:
  const uint32_t link_type_;
  Workers& workers_;
  pipeline::Metrics& metrics_;
  uint64_t& frame_number_;
  SegmentBatch batch_;
  uint64_t frames_ = 0;  // read since the last hand-over
  bool open_ = true;
};

// The handle's drop counts are read at most once per period while frames arrive.
constexpr int64_t kStatsPeriodNanos = 1'000'000'000;

// The reader: queues the TCP segments with data until the handle ends or `stop` is
// requested. A read error ends a capture file with libpcap's text (after the segments read
// before it are handed over); on a live handle it is retried after a pause. With a tally,
// adds the handle's drop counts to the run's as they grow.
// `frame_number` is the number of the last frame read before this handle.
util::Status readLoop(CaptureHandle& handle, Workers& workers, util::Clock& clock,
                      pipeline::Metrics& metrics, DropTally* tally, uint64_t& frame_number,
                      std::stop_token stop) {
  SegmentCollector collector(handle.linkType(), workers, metrics, frame_number);
  int64_t next_stats = clock.monotonicNanos() + kStatsPeriodNanos;
  while (collector.open() && !stop.stop_requested()) {
    switch (handle.read(kFramesPerRead, collector)) {
      case CaptureHandle::ReadOutcome::End:
        collector.handOver();
        return {};
      case CaptureHandle::ReadOutcome::Error:
        collector.handOver();
        if (!handle.live()) return util::makeError(handle.errorText(), util::ErrorKind::Io);
        clock.sleepFor(kReadErrorPauseNanos);
        break;
      case CaptureHandle::ReadOutcome::Packets:
        if (tally != nullptr && clock.monotonicNanos() >= next_stats) {
          tally->add(handle.stats(), metrics);
          next_stats = clock.monotonicNanos() + kStatsPeriodNanos;
        }
        break;
    }
  }
  collector.handOver();
  return {};
}

// The capture record: the open settings, the current handle and its reader. Used by the
// thread that runs the capture loop only.
class LiveCap {
 public:
  LiveCap(const settings::Config& config, Workers& workers, util::Clock& clock,
          pipeline::Metrics& metrics)
      : options_{config.Interface, config.Filter, config.SnapshotLen, config.Promiscuous},
        quiet_(config.Quiet),
        workers_(workers),
        clock_(clock),
        metrics_(metrics) {}
  ~LiveCap() {
    closeCurrent();
    metrics_.capture_open.set(0);
  }

  // Closes the current handle (waiting for its reader), then opens, filters and starts
  // reading a new one. On failure no handle is left open.
  util::Status setupCap() {
    if (!quiet_) {
      util::logf("reading incoming HTTP requests on %s %s\n", options_.device.c_str(),
                 options_.filter.c_str());
    }
    closeCurrent();
    auto opened = CaptureHandle::openLive(options_);
    if (!opened) {
      metrics_.capture_open.set(0);
      return opened.status();
    }
    handle_ = std::move(*opened);
    tally_ = DropTally{};  // a new handle counts from zero
    metrics_.capture_open.set(1);
    // The reader ends when the handle is closed; a live read error never ends it.
    reader_ = std::jthread([handle = handle_.get(), this] {
      (void)readLoop(*handle, workers_, clock_, metrics_, &tally_, frame_number_,
                     std::stop_token());
    });
    return {};
  }

 private:
  // The handle's last counts, read as it closed, are added before it goes.
  void closeCurrent() {
    if (!handle_) return;
    handle_->close();
    if (reader_.joinable()) reader_.join();
    tally_.add(handle_->stats(), metrics_);
    handle_.reset();
  }

  const LiveOptions options_;
  const bool quiet_;
  Workers& workers_;
  util::Clock& clock_;
  pipeline::Metrics& metrics_;
  std::unique_ptr<CaptureHandle> handle_;
  DropTally tally_;            // of handle_; the reader's while it runs, then this thread's
  uint64_t frame_number_ = 0;  // the readers', one after the other
  std::jthread reader_;        // reads handle_; joined before handle_ is replaced
};

// The capture file's identity, so that its frames are named the same on every run. Without
// one (the file cannot be read again) the path stands in.
std::string originPrefix(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path;
  auto identity = util::readFileIdentity(fd);
  ::close(fd);
  return identity ? util::identityText(*identity) : path;
}

}  // namespace

util::Status liveCapture(const pipeline::SourceContext& ctx, util::DeadLetterQueue* dead_letters) {
  const std::stop_token stop = ctx.stop;
  const net::IP checker = net::IP::NewIP();
  const PacketEnv env{ctx, checker, dead_letters};
  Workers workers(env);
  LiveCap cap(ctx.config, workers, ctx.clock, ctx.metrics);
  if (auto status = cap.setupCap(); !status) return status;

  // This thread re-opens the capture every period (never when the period is zero or less)
  // and looks at the drop counts every drop-report interval, until the stop.
  const int64_t period = ctx.config.ResetLiveCaptureAfter.ns;
  const int64_t start = ctx.clock.monotonicNanos();
  int64_t next_open = period > 0 ? start + period : std::numeric_limits<int64_t>::max();
  DropReport drops(start);
  while (!stop.stop_requested()) {
    const int64_t now = ctx.clock.monotonicNanos();
    if (now >= next_open) {
      next_open = now + period;
      if (auto status = cap.setupCap(); !status) util::logLine(status.message());
      continue;
    }
    if (auto line = drops.check(now, ctx.metrics.packets_kernel_dropped.get(),
                                ctx.metrics.packets_interface_dropped.get())) {
      util::logLine(*line);
    }
    ctx.clock.sleepFor(std::min(next_open, drops.nextCheck()) - now, stop);
  }
  return {};
}

util::Status pcapFileCapture(const pipeline::SourceContext& ctx, const std::string& path,
                             util::DeadLetterQueue* dead_letters) {
  auto opened = CaptureHandle::openOffline(path, ctx.config.Filter);
  if (!opened) return opened.status();
  if (!ctx.config.Quiet) {
    util::logf("reading HTTP requests from %s %s\n", path.c_str(), ctx.config.Filter.c_str());
  }
  const net::IP checker = net::IP::NewIP();
  PacketEnv env{ctx, checker, dead_letters};
  env.source_name = path;
  if (ctx.sink.wantsOrigin()) env.origin_prefix = originPrefix(path);
  Workers workers(env);
  ctx.metrics.capture_open.set(1);
  uint64_t frame_number = 0;
  const util::Status read =
      readLoop(**opened, workers, ctx.clock, ctx.metrics, nullptr, frame_number, ctx.stop);
  (*opened)->close();
  ctx.metrics.capture_open.set(0);
  workers.finish();
  if (!read) return util::makeError(path + ": " + read.message(), read.kind());
  return {};
}

}  // namespace doz::capture
