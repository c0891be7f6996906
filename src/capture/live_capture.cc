#include "capture/live_capture.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "capture/capture_handle.h"
#include "capture/drop_report.h"
#include "capture/packet_path.h"
#include "capture/packet_reader.h"
#include "capture/packet_workers.h"
#include "net/ip_checker.h"
#include "util/log.h"

namespace doz::capture {
namespace {

// The capture record: the open settings, the current handle and its reader. Used by the
// thread that runs the capture loop only.
class LiveCap {
 public:
  LiveCap(const settings::Config& config, PacketWorkers& workers, util::Clock& clock,
          pipeline::Metrics& metrics)
      : options_{config.Interface, config.Filter, config.SnapshotLen, config.Promiscuous},
        quiet_(config.Quiet),
        workers_(workers),
        clock_(clock),
        metrics_(metrics) {}
  ~LiveCap() { finish(); }
  LiveCap(const LiveCap&) = delete;
  LiveCap& operator=(const LiveCap&) = delete;

  // Closes the current handle (letting its reader go), then opens, filters and starts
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
    // The reader ends when the handle is closed or its thread is asked to stop, which also
    // lets go of a wait for room in the queue; a live read error never ends it.
    reader_ = std::jthread([handle = handle_.get(), this](std::stop_token own) {
      (void)readLoop(*handle, workers_, held_, clock_, metrics_, &tally_, frame_number_,
                     ReadTokens{.stop = own, .release = own});
    });
    return {};
  }

  // Closes the capture and queues what its last reader held, waiting for room.
  void finish() {
    closeCurrent();
    metrics_.capture_open.set(0);
    if (held_.count > 0) (void)workers_.push(held_);
    held_.clear();
  }

 private:
  // The handle's last counts, read as it closed, are added before it goes.
  void closeCurrent() {
    if (!handle_) return;
    reader_.request_stop();
    handle_->close();
    if (reader_.joinable()) reader_.join();
    tally_.add(handle_->stats(), metrics_);
    handle_.reset();
  }

  const LiveOptions options_;
  const bool quiet_;
  PacketWorkers& workers_;
  util::Clock& clock_;
  pipeline::Metrics& metrics_;
  std::unique_ptr<CaptureHandle> handle_;
  DropTally tally_;            // of handle_; the reader's while it runs, then this thread's
  uint64_t frame_number_ = 0;  // the readers', one after the other
  SegmentBatch held_;          // the readers', one after the other: what was not queued yet
  std::jthread reader_;        // reads handle_; joined before handle_ is replaced
};

}  // namespace

void logInterfacesWhenMissing(const std::string& device) {
  if (std::string line = missingInterfaceLine(device); !line.empty()) util::logLine(line);
}

util::Status liveCapture(const pipeline::SourceContext& ctx, util::DeadLetterQueue* dead_letters) {
  const std::stop_token stop = ctx.stop;
  const net::IP checker = net::IP::NewIP();
  const PacketEnv env{ctx, checker, dead_letters};
  PacketWorkers workers(env);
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
      if (auto status = cap.setupCap(); !status) {
        util::logLine(status.message());
        logInterfacesWhenMissing(ctx.config.Interface);
      }
      continue;
    }
    if (auto line = drops.check(now, ctx.metrics.packets_kernel_dropped.get(),
                                ctx.metrics.packets_interface_dropped.get())) {
      util::logLine(*line);
    }
    ctx.clock.sleepFor(std::min(next_open, drops.nextCheck()) - now, stop);
  }
  cap.finish();
  return {};
}

}  // namespace doz::capture
