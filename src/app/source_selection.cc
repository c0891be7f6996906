#include "app/source_selection.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "capture/capture_file.h"
#include "capture/live_capture.h"
#include "logs/apache_source.h"
#include "logs/nginx_source.h"
#include "request_list/replay_file.h"
#include "util/dead_letter_queue.h"
#include "util/url_mask.h"

namespace doz::app {

SourceKind chooseSource(const settings::Config& c) {
  if (!c.RequestsFile.empty()) return SourceKind::RequestList;
  if (!c.ApacheReplay.empty()) return SourceKind::ApacheReplay;
  if (!c.NginxReplay.empty()) return SourceKind::NginxReplay;
  if (!c.ApacheLog.empty()) return SourceKind::ApacheTail;
  if (!c.PcapFile.empty()) return SourceKind::PcapFile;
  if (c.Live) return SourceKind::Live;
  if (!c.NginxLog.empty() && !c.NginxLogFormat.empty()) return SourceKind::NginxTail;
  return SourceKind::None;
}

std::string_view sourceName(SourceKind kind) {
  switch (kind) {
    case SourceKind::RequestList:
      return "request list";
    case SourceKind::ApacheReplay:
      return "Apache replay";
    case SourceKind::NginxReplay:
      return "nginx replay";
    case SourceKind::ApacheTail:
      return "Apache tail";
    case SourceKind::PcapFile:
      return "capture file";
    case SourceKind::Live:
      return "live capture";
    case SourceKind::NginxTail:
      return "nginx tail";
    case SourceKind::None:
      return "none";
  }
  return "none";
}

namespace {

// How long the dead letters still queued when a source ends may take to leave.
constexpr std::chrono::seconds kDeadLetterDrain{5};

util::Status runChosen(SourceKind kind, const pipeline::SourceContext& ctx,
                       util::DeadLetterQueue* dead_letters) {
  const settings::Config& c = ctx.config;
  switch (kind) {
    case SourceKind::RequestList:
      return request_list::replayFile(ctx);
    case SourceKind::ApacheReplay:
      return logs::apacheLogReplay(ctx, c.ApacheReplay, dead_letters);
    case SourceKind::NginxReplay:
      return logs::nginxLogReplay(ctx, c.NginxReplay, c.NginxLogFormat, dead_letters);
    case SourceKind::ApacheTail:
      return logs::apacheLogCapture(ctx, c.ApacheLog, dead_letters);
    case SourceKind::PcapFile:
      return capture::pcapFileCapture(ctx, c.PcapFile, dead_letters);
    case SourceKind::Live:
      std::printf("live capture (%s, %s) to %s\n", c.Interface.c_str(), c.Filter.c_str(),
                  util::maskURLList(c.NatsURL).c_str());
      std::fflush(stdout);
      return capture::liveCapture(ctx, dead_letters);
    case SourceKind::NginxTail:
      return logs::nginxLogCapture(ctx, c.NginxLog, c.NginxLogFormat, dead_letters);
    case SourceKind::None:
      return {};
  }
  return {};
}

}  // namespace

util::Status runSource(SourceKind kind, const pipeline::SourceContext& ctx) {
  // Dead letters go out on the NATS connection through their own queue and thread, which
  // live as long as the source and drain before the run ends.
  std::unique_ptr<util::DeadLetterQueue> dead_letters;
  if (!ctx.config.DeadLetterSubject.empty() && ctx.publishJSON) {
    dead_letters =
        std::make_unique<util::DeadLetterQueue>(ctx.config.DeadLetterSubject, ctx.publishJSON);
  }
  util::Status ended = runChosen(kind, ctx, dead_letters.get());
  if (dead_letters) (void)dead_letters->drain(kDeadLetterDrain);
  return ended;
}

}  // namespace doz::app
