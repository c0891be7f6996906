#include "logs/nginx_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "logs/dropped_line.h"
#include "logs/followed_log.h"
#include "logs/formats/format_check.h"
#include "logs/formats/nginx_entry.h"
#include "logs/formats/nginx_format.h"
#include "logs/line_reader.h"
#include "logs/log_path.h"
#include "logs/replay_counts.h"
#include "logs/replay_origins.h"
#include "logs/replay_pacing.h"
#include "pipeline/delivery_stage.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/quoted_text.h"
#include "util/unique_fd.h"

namespace doz::logs {
namespace {

// The part both nginx sources share: one line to one record, with the trace lines of
// -trace and the drop of a line that becomes no record.
class NginxLineHandler {
 public:
  NginxLineHandler(const pipeline::SourceContext& ctx, const std::string& path,
                   const NginxPattern& pattern, util::DeadLetterQueue* dead_letters)
      : ctx_(ctx), path_(path), pattern_(pattern), fields_(pattern), dead_letters_(dead_letters) {}

  // Parses one line and reads its client address and logged time; false (after dropping it)
  // when the line is dropped. The line must stay valid until the next call.
  bool read(std::string_view line, uint64_t position) {
    line_ = line;
    position_ = position;
    if (util::Status s = parseNginxLine(pattern_, line, fields_); !s) {
      drop(s.message());
      return false;
    }
    if (ctx_.config.Trace) {
      std::string dump = fields_.dump();
      dump += '\n';
      std::fwrite(dump.data(), 1, dump.size(), stdout);
      std::fflush(stdout);
    }
    auto at = nginxAddressAndTime(fields_);
    if (ctx_.config.Trace) {
      if (auto xff = nginxForwardedFor(fields_)) {
        util::logLine("Using XFF: " + util::escapeForLog(*xff) + "\n");
      }
    }
    if (!at) {
      drop(at.message());
      return false;
    }
    at_ = *at;
    return true;
  }

  // The logged time of the line last read.
  int64_t loggedAt() const { return at_.logged_unix_nanos; }

  // Fills `request` (empty) from the line last read, with CreatedAt = `created_at`; false
  // (after dropping the line) when its request cannot be read.
  bool fill(record::Request& request, int64_t created_at) {
    if (util::Status s =
            nginxRequestFromFields(fields_, at_.address, created_at, ctx_.config.HostName, request);
        !s) {
      drop(s.message());
      return false;
    }
    if (ctx_.config.Trace) {
      std::string line = "[";
      line += util::escapeForLog(request.Source);
      line += "] ";
      line += util::escapeForLog(request.Url);
      line += '\n';
      util::logLine(line);
    }
    return true;
  }

  // Logs why a line became no record, counts it as unparsed and, when dead letters are on,
  // keeps the line as one.
  void drop(std::string_view reason, std::string_view line, uint64_t position) {
    dropLine(ctx_.metrics, dead_letters_, path_, position, reason, line);
  }

 private:
  void drop(std::string_view reason) { drop(reason, line_, position_); }

  const pipeline::SourceContext& ctx_;
  const std::string& path_;
  const NginxPattern& pattern_;
  NginxFields fields_;
  util::DeadLetterQueue* dead_letters_;
  std::string_view line_;
  uint64_t position_ = 0;
  NginxAddressAndTime at_;
};

}  // namespace

util::Status nginxLogReplay(const pipeline::SourceContext& ctx, const std::string& path,
                            const std::string& format, util::DeadLetterQueue* dead_letters) {
  if (auto kind = checkLogPath(path); !kind) return kind.error();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::pathError(path, util::systemErrorText(errno));
  const util::UniqueFd closer(fd);
  auto pattern = buildNginxPattern(format);
  if (!pattern) return pattern.error();
  checkFormatAtStart(path, LogLayout{LogLayout::Kind::Nginx, format}, FormatCheckOptions{});
  NginxLineHandler handler(ctx, path, *pattern, dead_letters);
  // Before the stage, whose thread may still name records from it until the stage is gone.
  const ReplayOrigins origins(fd);
  // Records leave on the stage's thread while this one reads on; they are handed over
  // before any wait for a line's due time.
  pipeline::DeliveryStage stage(ctx.outlet);
  ReplayPacing pacing(ctx.clock, ctx.stop);
  ReplayCounts counts(ctx.metrics);
  pacing.setBeforeWait([&] {
    counts.flush();
    stage.flush();
  });
  LineReader reader(fd);
  uint64_t number = 0;
  while (!ctx.stop.stop_requested()) {
    auto next = reader.next();
    if (!next) {
      // A line beyond the reader's limit ends the replay like the end of the file; a failed
      // read is an error, never a quiet success.
      if (next.kind() == util::ErrorKind::Invalid) return util::Status::ok();
      return util::pathError(path, next.message());
    }
    if (!next->has_value()) return util::Status::ok();
    const std::string_view line = **next;
    ++number;
    counts.line(line.size());
    if (!handler.read(line, number)) continue;
    const int64_t due = pacing.waitUntilDue(handler.loggedAt());
    if (ctx.stop.stop_requested()) break;
    if (!handler.fill(stage.next(), due)) continue;
    stage.commit(origins.at(reader.lineOffset()));
  }
  return util::Status::ok();
}

util::Status nginxLogCapture(const pipeline::SourceContext& ctx, const std::string& path,
                             const std::string& format, util::DeadLetterQueue* dead_letters) {
  if (auto kind = checkLogPath(path); !kind) return kind.error();
  auto pattern = buildNginxPattern(format);
  if (!pattern) return pattern.error();
  const size_t max_line_bytes = maxFollowedLineBytes(ctx.config);
  checkFormatAtStart(
      path, LogLayout{LogLayout::Kind::Nginx, format},
      FormatCheckOptions{.tail = true, .max_line_bytes = max_line_bytes, .strip_cr = false});
  auto follower = FollowedLog::open(
      ctx, path, FollowerOptions{.max_line_bytes = max_line_bytes, .metrics = &ctx.metrics});
  if (!follower) {
    if (follower.kind() == util::ErrorKind::Internal) return follower.error();
    return util::pathError(path, follower.message());
  }
  FollowedLog& lines = **follower;
  std::stop_callback on_stop(ctx.stop, [&lines] { lines.stop(); });
  NginxLineHandler handler(ctx, path, *pattern, dead_letters);
  for (;;) {
    auto next = lines.nextLine();
    if (!next) return next.error();
    if (!next->has_value()) return util::Status::ok();
    const std::string_view line = **next;
    const FollowedLine& info = lines.lineInfo();
    ctx.metrics.log_lines.add();
    if (info.cut) {
      handler.drop(cutLineMessage(path, info, max_line_bytes), line, info.offset);
      continue;
    }
    if (!handler.read(line, info.offset)) continue;
    record::Request request;
    if (!handler.fill(request, handler.loggedAt())) continue;
    lines.deliver(std::move(request));
  }
}

}  // namespace doz::logs
