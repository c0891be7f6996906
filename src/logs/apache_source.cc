#include "logs/apache_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "logs/apache_reader.h"
#include "logs/file_follower.h"
#include "logs/line_reader.h"
#include "logs/replay_pacing.h"
#include "util/log.h"

namespace doz::logs {
namespace {

util::Error pathError(const std::string& path, int error) {
  return util::makeError(path + ": " + std::strerror(error), util::ErrorKind::Io);
}

// The reader of a run: unchosen until a line passes the guess, then fixed.
class LineHandler {
 public:
  explicit LineHandler(const pipeline::SourceContext& ctx) : ctx_(ctx) {}

  // Reads one line into the entry; false (after logging why) when the line is dropped.
  bool read(std::string_view line) {
    if (!reader_) {
      auto guessed = guessLogFormat(line);
      if (!guessed) {
        util::logLine(guessed.message());
        return false;
      }
      reader_ = guessed->reader;
    }
    if (auto s = readLogLine(*reader_, line, entry_); !s) {
      util::logLine(s.message());
      return false;
    }
    return true;
  }

  const AccessLogEntry& entry() const { return entry_; }

  void publish(int64_t created_at) {
    record::Request r =
        apacheEntryToRequest(entry_, ctx_.config.UseXForwardedAsSource, created_at);
    if (ctx_.config.Trace) util::logf("[%s] %s\n", r.Source.c_str(), r.Url.c_str());
    ctx_.deliver(std::move(r));
  }

 private:
  const pipeline::SourceContext& ctx_;
  std::optional<LogReader> reader_;
  AccessLogEntry entry_;
};

}  // namespace

util::Status apacheLogCapture(const pipeline::SourceContext& ctx, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError(path, errno);
  auto follower = FileFollower::open(path);
  if (!follower) return util::makeError(path + ": " + follower.message(), follower.kind());
  std::stop_callback on_stop(ctx.stop, [f = follower->get()] { f->stop(); });
  LineHandler handler(ctx);
  while (true) {
    auto line = (*follower)->nextLine();
    if (!line) return line.error();
    if (!line->has_value()) return {};
    if (!handler.read(**line)) continue;
    // A line whose time cannot be read is stamped with the moment it was read.
    handler.publish(handler.entry().Time.value_or(ctx.clock.nowNanos()));
  }
}

util::Status apacheLogReplay(const pipeline::SourceContext& ctx, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError(path, errno);
  LineReader reader(fd);
  ReplayPacing pacing(ctx.clock, ctx.stop);
  LineHandler handler(ctx);
  util::Status ended;
  while (!ctx.stop.stop_requested()) {
    auto line = reader.next();
    if (!line) {
      // A read failure is reported; an overlong line ends the replay quietly.
      if (line.kind() == util::ErrorKind::Io) ended = util::makeError(path + ": " + line.message());
      break;
    }
    if (!line->has_value()) break;
    if (!handler.read(**line)) continue;
    const auto& time = handler.entry().Time;
    const int64_t created_at = time ? pacing.waitUntilDue(*time) : ctx.clock.nowNanos();
    if (ctx.stop.stop_requested()) break;
    handler.publish(created_at);
  }
  ::close(fd);
  return ended;
}

}  // namespace doz::logs
