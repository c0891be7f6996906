#include "app/source_selection.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include "capture/capture_file.h"
#include "capture/live_capture.h"
#include "logs/apache_source.h"
#include "logs/formats/nginx_format.h"
#include "logs/nginx_source.h"
#include "request_list/replay_file.h"
#include "util/dead_letter_queue.h"
#include "util/url_mask.h"

namespace doz::app {

SourceKind chooseSource(const settings::Config& c) {
  if (!c.RequestsFile.empty()) return SourceKind::RequestList;
  if (!c.ApacheReplay.empty()) return SourceKind::ApacheReplay;
  if (!c.NginxReplay.empty()) return SourceKind::NginxReplay;
  if (!c.ApacheLog.empty()) return SourceKind::ApacheFollow;
  if (!c.PcapFile.empty()) return SourceKind::PcapFile;
  if (c.Live) return SourceKind::Live;
  if (!c.NginxLog.empty() && !c.NginxLogFormat.empty()) return SourceKind::NginxFollow;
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
    case SourceKind::ApacheFollow:
      return "Apache tail";
    case SourceKind::PcapFile:
      return "capture file";
    case SourceKind::Live:
      return "live capture";
    case SourceKind::NginxFollow:
      return "nginx tail";
    case SourceKind::None:
      return "none";
  }
  return "none";
}

std::string missingNginxFormat(std::string_view option, std::string_view outcome) {
  std::string text(option);
  text += " is set but -nginx-format is not, so ";
  text.append(outcome);
  text += ": give the log_format nginx writes the log with, for nginx's combined -nginx-format '";
  text.append(logs::kNginxCombinedFormat);
  text += "' (or -nginx-format combined)";
  return text;
}

std::vector<std::string> sourceWarnings(const settings::Config& c) {
  std::vector<std::string> warnings;
  // The options in the order chooseSource takes them.
  const std::pair<bool, std::string_view> sources[] = {
      {!c.RequestsFile.empty(), "-requests"},    {!c.ApacheReplay.empty(), "-apache-replay"},
      {!c.NginxReplay.empty(), "-nginx-replay"}, {!c.ApacheLog.empty(), "-apache-log"},
      {!c.PcapFile.empty(), "-pcap-file"},       {c.Live, "-live"},
      {!c.NginxLog.empty(), "-nginx-log"},
  };
  std::string set;
  std::string_view first;
  size_t count = 0;
  std::string order;
  for (const auto& [is_set, option] : sources) {
    if (!order.empty()) order += ", ";
    order.append(option);
    if (!is_set) continue;
    if (count++ > 0) set += ", ";
    set.append(option);
    if (first.empty()) first = option;
  }
  if (count > 1) {
    warnings.push_back(std::to_string(count) + " sources are set (" + set +
                       ") but a run reads only one: " + std::string(first) +
                       ", the first set in the order " + order);
  }
  if (c.NginxLogFormat.empty()) {
    const SourceKind chosen = chooseSource(c);
    if (chosen == SourceKind::NginxReplay) {
      warnings.push_back(
          missingNginxFormat("-nginx-replay", "no line of the log becomes a record"));
    } else if (chosen == SourceKind::None && !c.NginxLog.empty()) {
      warnings.push_back(missingNginxFormat("-nginx-log", "the log is not followed"));
    }
  }
  return warnings;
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
    case SourceKind::ApacheFollow:
      return logs::apacheLogCapture(ctx, c.ApacheLog, dead_letters);
    case SourceKind::PcapFile:
      return capture::pcapFileCapture(ctx, c.PcapFile, dead_letters);
    case SourceKind::Live:
      std::printf("live capture (%s, %s) to %s\n", c.Interface.c_str(), c.Filter.c_str(),
                  util::maskURLList(c.NatsURL).c_str());
      std::fflush(stdout);
      return capture::liveCapture(ctx, dead_letters);
    case SourceKind::NginxFollow:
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
