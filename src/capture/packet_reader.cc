#include "capture/packet_reader.h"

#include <utility>

namespace doz::capture {
namespace {

// Pause after a libpcap read error, so a handle that keeps failing (interface gone) does
// not spin a core until the next re-open.
constexpr int64_t kReadErrorPauseNanos = 10'000'000;
// Frames read from libpcap per read call (one lock, one libpcap loop).
constexpr size_t kFramesPerRead = 256;
// The handle's drop counts are read at most once per period while frames arrive.
constexpr int64_t kStatsPeriodNanos = 1'000'000'000;

// The reader's side of the packet queue: decodes each frame in place and collects the TCP
// segments with data into the held batch.
class SegmentCollector final : public PacketReceiver {
 public:
  SegmentCollector(uint32_t link_type, PacketWorkers& workers, SegmentBatch& held,
                   pipeline::Metrics& metrics, uint64_t& frame_number,
                   const std::stop_token& release)
      : link_type_(link_type),
        workers_(workers),
        batch_(held),
        metrics_(metrics),
        frame_number_(frame_number),
        release_(release),
        collects_(workers.collects()) {
    if (batch_.segments.empty() && !collects_) batch_ = workers_.take();
  }

  void onPacket(int64_t created_at, std::span<const uint8_t> bytes) override {
    ++frames_;
    ++frame_number_;
    const DecodedFrame frame = decodeFrame(link_type_, bytes);
    if (!workers_.wants(frame)) {
      // Counted here, as the workers never see it.
      ++(frame.has_tcp ? no_data_ : not_request_);
      return;
    }
    if (collects_) {
      if (workers_.collect(frame, created_at, frame_number_) && open_) handOver();
      return;
    }
    // Once the queue was let go, the rest of the read still joins the held batch.
    if (batch_.count == batch_.segments.size()) batch_.segments.resize(batch_.count + kBatchSize);
    batch_.segments[batch_.count++].assign(frame, created_at, frame_number_, batch_.bytes);
    if (batch_.count >= kBatchSize && open_) handOver();
  }
  void onIdle() override { handOver(); }

  // Queues the batch. False once the workers take no more or the wait was released; the
  // batch then stays held.
  bool handOver() {
    if (frames_ > 0) {
      metrics_.packets.add(frames_);
      frames_ = 0;
      metrics_.countFrame(pipeline::FrameOutcome::NoData, no_data_);
      metrics_.countFrame(pipeline::FrameOutcome::NotRequest, not_request_);
      no_data_ = not_request_ = 0;
    }
    if ((batch_.count == 0 && !collects_) || !open_) return open_;
    if (workers_.push(batch_, release_)) {
      if (!collects_) batch_ = workers_.take();
    } else {
      open_ = false;
    }
    return open_;
  }
  bool open() const { return open_; }

 private:
  const uint32_t link_type_;
  PacketWorkers& workers_;
  SegmentBatch& batch_;
  pipeline::Metrics& metrics_;
  uint64_t& frame_number_;
  const std::stop_token& release_;
  const bool collects_;  // the workers collect the segments (reassembling)
  uint64_t frames_ = 0;  // read since the last hand-over
  // Of those, the ones no worker sees: TCP segments without data (handshakes,
  // acknowledgements), and frames of other protocols.
  uint64_t no_data_ = 0;
  uint64_t not_request_ = 0;
  bool open_ = true;
};

}  // namespace

util::Status readLoop(CaptureHandle& handle, PacketWorkers& workers, SegmentBatch& held,
                      util::Clock& clock, pipeline::Metrics& metrics, DropTally* tally,
                      uint64_t& frame_number, const ReadTokens& tokens) {
  SegmentCollector collector(handle.linkType(), workers, held, metrics, frame_number,
                             tokens.release);
  // What an earlier reader could not queue goes first.
  if (!collector.handOver()) return {};
  int64_t next_stats = clock.monotonicNanos() + kStatsPeriodNanos;
  while (collector.open() && !tokens.stop.stop_requested()) {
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

}  // namespace doz::capture
