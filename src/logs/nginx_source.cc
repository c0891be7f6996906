#include "logs/nginx_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "logs/file_follower.h"
#include "logs/line_reader.h"
#include "logs/nginx_format.h"
#include "logs/replay_pacing.h"
#include "util/log.h"

namespace doz::logs {
namespace {

util::Error pathError(const std::string& path, const std::string& why) {
  return util::makeError(path + ": " + why, util::ErrorKind::Io);
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

util::Status nginxLogReplay(const pipeline::SourceContext& ctx, const std::string& path,
                            const std::string& format) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError(path, std::strerror(errno));
  FdCloser closer(fd);
  auto pattern = buildNginxPattern(format);
  if (!pattern) return pattern.error();
  NginxFields fields(*pattern);
  const bool trace = ctx.config.Trace;
  const std::string& host_name = ctx.config.HostName;
  ReplayPacing pacing(ctx.clock, ctx.stop);
  LineReader reader(fd);
  while (!ctx.stop.stop_requested()) {
    auto next = reader.next();
    if (!next) {
      // A line beyond the reader's limit ends the replay like the end of the file; a failed
      // read is an error, never a quiet success.
      if (next.kind() == util::ErrorKind::Invalid) return util::Status::ok();
      return pathError(path, next.message());
    }
    if (!next->has_value()) return util::Status::ok();
    const std::string_view line = **next;
    if (util::Status s = parseNginxLine(*pattern, line, fields); !s) {
      util::logLine(s.message());
      continue;
    }
    auto at = nginxAddressAndTime(fields, trace);
    if (!at) {
      util::logLine(at.message());
      continue;
    }
    const int64_t due = pacing.waitUntilDue(at->logged_unix_nanos);
    if (ctx.stop.stop_requested()) break;
    record::Request request;
    if (util::Status s =
            nginxRequestFromFields(fields, at->address, due, host_name, trace, request);
        !s) {
      util::logLine(s.message());
      continue;
    }
    ctx.deliver(std::move(request));
  }
  return util::Status::ok();
}

util::Status nginxLogCapture(const pipeline::SourceContext& ctx, const std::string& path,
                             const std::string& format) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError(path, std::strerror(errno));
  auto pattern = buildNginxPattern(format);
  if (!pattern) return pattern.error();
  auto follower = FileFollower::open(path);
  if (!follower) {
    if (follower.kind() == util::ErrorKind::Internal) return follower.error();
    return pathError(path, follower.message());
  }
  FileFollower& lines = **follower;
  std::stop_callback on_stop(ctx.stop, [&lines] { lines.stop(); });
  NginxFields fields(*pattern);
  const bool trace = ctx.config.Trace;
  const std::string& host_name = ctx.config.HostName;
  for (;;) {
    auto next = lines.nextLine();
    if (!next) return next.error();
    if (!next->has_value()) return util::Status::ok();
    const std::string_view line = **next;
    if (util::Status s = parseNginxLine(*pattern, line, fields); !s) {
      util::logLine(s.message());
      continue;
    }
    auto at = nginxAddressAndTime(fields, trace);
    if (!at) {
      util::logLine(at.message());
      continue;
    }
    record::Request request;
    if (util::Status s = nginxRequestFromFields(fields, at->address, at->logged_unix_nanos,
                                                host_name, trace, request);
        !s) {
      util::logLine(s.message());
      continue;
    }
    ctx.deliver(std::move(request));
  }
}

}  // namespace doz::logs
