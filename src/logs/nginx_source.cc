#include "logs/nginx_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "logs/file_identity.h"
#include "logs/followed_log.h"
#include "logs/format_check.h"
#include "logs/line_reader.h"
#include "logs/log_path.h"
#include "logs/nginx_format.h"
#include "logs/replay_pacing.h"
#include "pipeline/delivery_stage.h"
#include "util/log.h"
#include "util/os_error.h"

namespace doz::logs {
namespace {

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// The bound of a followed line; none when the setting is not positive.
size_t lineBound(const settings::Config& config) {
  return config.MaxLineBytes > 0 ? static_cast<size_t>(config.MaxLineBytes) : 0;
}

// Logs why a line became no record, counts it as unparsed and, when dead letters are on,
// keeps the line as one.
void dropLine(pipeline::Metrics& metrics, util::DeadLetterQueue* dead_letters,
              const std::string& path, uint64_t position, std::string_view reason,
              std::string_view line) {
  util::logLine(reason);
  metrics.log_lines_unparsed.add();
  if (dead_letters == nullptr) return;
  if (!reason.empty() && reason.back() == '\n') reason.remove_suffix(1);
  dead_letters->offer(path, static_cast<int64_t>(position), reason, line);
}

}  // namespace

util::Status nginxLogReplay(const pipeline::SourceContext& ctx, const std::string& path,
                            const std::string& format, util::DeadLetterQueue* dead_letters) {
  if (auto kind = checkLogPath(path); !kind) return kind.error();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::pathError(path, util::systemErrorText(errno));
  FdCloser closer(fd);
  auto pattern = buildNginxPattern(format);
  if (!pattern) return pattern.error();
  checkFormatAtStart(path, LogLayout{LogLayout::Kind::Nginx, format}, FormatCheckOptions{});
  NginxFields fields(*pattern);
  const bool trace = ctx.config.Trace;
  const std::string& host_name = ctx.config.HostName;
  // Records leave on the stage's thread while this one reads on; they are handed over
  // before any wait for a line's due time.
  pipeline::DeliveryStage stage(ctx);
  ReplayPacing pacing(ctx.clock, ctx.stop);
  pacing.setBeforeWait([&stage] { stage.flush(); });
  LineReader reader(fd);
  uint64_t number = 0;
  ReplayOrigins origins(ctx.sink, fd);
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
    ctx.metrics.log_lines.add();
    ctx.metrics.log_bytes_read.add(line.size() + 1);
    if (util::Status s = parseNginxLine(*pattern, line, fields); !s) {
      dropLine(ctx.metrics, dead_letters, path, number, s.message(), line);
      continue;
    }
    auto at = nginxAddressAndTime(fields, trace);
    if (!at) {
      dropLine(ctx.metrics, dead_letters, path, number, at.message(), line);
      continue;
    }
    const int64_t due = pacing.waitUntilDue(at->logged_unix_nanos);
    if (ctx.stop.stop_requested()) break;
    record::Request& request = stage.next();
    if (util::Status s =
            nginxRequestFromFields(fields, at->address, due, host_name, trace, request);
        !s) {
      dropLine(ctx.metrics, dead_letters, path, number, s.message(), line);
      continue;
    }
    stage.commit(origins.at(reader.lineOffset()));
  }
  return util::Status::ok();
}

util::Status nginxLogCapture(const pipeline::SourceContext& ctx, const std::string& path,
                             const std::string& format, util::DeadLetterQueue* dead_letters) {
  if (auto kind = checkLogPath(path); !kind) return kind.error();
  auto pattern = buildNginxPattern(format);
  if (!pattern) return pattern.error();
  const size_t max_line_bytes = lineBound(ctx.config);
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
  const pipeline::SourceContext& named = lines.context();
  NginxFields fields(*pattern);
  const bool trace = ctx.config.Trace;
  const std::string& host_name = ctx.config.HostName;
  for (;;) {
    auto next = lines.nextLine();
    if (!next) return next.error();
    if (!next->has_value()) return util::Status::ok();
    const std::string_view line = **next;
    const FollowedLine& info = lines.lineInfo();
    ctx.metrics.log_lines.add();
    if (info.cut) {
      dropLine(ctx.metrics, dead_letters, path, info.offset,
               cutLineMessage(path, info, max_line_bytes), line);
      continue;
    }
    if (util::Status s = parseNginxLine(*pattern, line, fields); !s) {
      dropLine(ctx.metrics, dead_letters, path, info.offset, s.message(), line);
      continue;
    }
    auto at = nginxAddressAndTime(fields, trace);
    if (!at) {
      dropLine(ctx.metrics, dead_letters, path, info.offset, at.message(), line);
      continue;
    }
    record::Request request;
    if (util::Status s = nginxRequestFromFields(fields, at->address, at->logged_unix_nanos,
                                                host_name, trace, request);
        !s) {
      dropLine(ctx.metrics, dead_letters, path, info.offset, s.message(), line);
      continue;
    }
    named.deliver(std::move(request));
  }
}

}  // namespace doz::logs
