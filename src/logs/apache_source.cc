#include "logs/apache_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "logs/dropped_line.h"
#include "logs/followed_log.h"
#include "logs/formats/apache_reader.h"
#include "logs/formats/format_check.h"
#include "logs/formats/ltsv_reader.h"
#include "logs/line_reader.h"
#include "logs/log_path.h"
#include "logs/replay_counts.h"
#include "logs/replay_origins.h"
#include "logs/replay_pacing.h"
#include "pipeline/delivery_stage.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/quoted_text.h"

namespace doz::logs {
namespace {

// The reader of a run: unchosen until a line passes the guess, then fixed.
class LineHandler {
 public:
  LineHandler(const pipeline::SourceContext& ctx, const std::string& path,
              util::DeadLetterQueue* dead_letters)
      : ctx_(ctx), path_(path), dead_letters_(dead_letters) {}

  // Reads one line into the entry; false (after dropping it) when the line is dropped.
  bool read(std::string_view line, uint64_t position) {
    if (!reader_) {
      auto guessed = guessLogFormat(line);
      if (!guessed) {
        drop(guessed.message(), line, position);
        return false;
      }
      reader_ = guessed->reader;
    }
    // Apache lines are read in place; LTSV lines into the entry, which the fields then view.
    util::Status s = *reader_ == LogReader::Apache ? readApacheFields(line, fields_, quoted_)
                                                   : readLtsvLine(line, entry_);
    if (!s) {
      drop(s.message(), line, position);
      return false;
    }
    if (*reader_ == LogReader::Ltsv) fields_ = fieldsOf(entry_);
    return true;
  }

  // Logs why a line became no record, counts it as unparsed and, when dead letters are on,
  // keeps the line as one.
  void drop(std::string_view reason, std::string_view line, uint64_t position) {
    dropLine(ctx_.metrics, dead_letters_, path_, position, reason, line);
  }

  // The line last read (valid until the next read).
  const AccessLogFields& fields() const { return fields_; }

  // Hands the record of the line last read over to a followed log.
  void publish(int64_t created_at, FollowedLog& log) {
    record::Request r;
    apacheEntryToRequest(fields_, ctx_.config.UseXForwardedAsSource, created_at, r);
    trace(r);
    log.deliver(std::move(r));
  }

  // The same, through a delivery stage.
  void publish(int64_t created_at, pipeline::DeliveryStage& stage, pipeline::SourcePlace place) {
    record::Request& r = stage.next();
    apacheEntryToRequest(fields_, ctx_.config.UseXForwardedAsSource, created_at, r);
    trace(r);
    stage.commit(place);
  }

 private:
  void trace(const record::Request& r) const {
    if (ctx_.config.Trace) {
      std::string line = "[";
      line += util::escapeForLog(r.Source);
      line += "] ";
      line += util::escapeForLog(r.Url);
      line += '\n';
      util::logLine(line);
    }
  }

  const pipeline::SourceContext& ctx_;
  const std::string& path_;
  util::DeadLetterQueue* dead_letters_;
  std::optional<LogReader> reader_;
  AccessLogFields fields_;
  QuotedTexts quoted_;    // the Apache reader's
  AccessLogEntry entry_;  // the LTSV reader's
};

}  // namespace

util::Status apacheLogCapture(const pipeline::SourceContext& ctx, const std::string& path,
                              util::DeadLetterQueue* dead_letters) {
  if (auto kind = checkLogPath(path); !kind) return kind.error();
  const size_t max_line_bytes = maxFollowedLineBytes(ctx.config);
  checkFormatAtStart(
      path, LogLayout{LogLayout::Kind::Apache, {}},
      FormatCheckOptions{.tail = true, .max_line_bytes = max_line_bytes, .strip_cr = false});
  auto follower = FollowedLog::open(
      ctx, path, FollowerOptions{.max_line_bytes = max_line_bytes, .metrics = &ctx.metrics});
  if (!follower) return util::makeError(path + ": " + follower.message(), follower.kind());
  std::stop_callback on_stop(ctx.stop, [f = follower->get()] { f->stop(); });
  LineHandler handler(ctx, path, dead_letters);
  while (true) {
    auto line = (*follower)->nextLine();
    if (!line) return line.error();
    if (!line->has_value()) return {};
    const FollowedLine& info = (*follower)->lineInfo();
    ctx.metrics.log_lines.add();
    if (info.cut) {
      handler.drop(cutLineMessage(path, info, max_line_bytes), **line, info.offset);
      continue;
    }
    if (!handler.read(**line, info.offset)) continue;
    // A line whose time cannot be read is stamped with the moment it was read.
    handler.publish(handler.fields().Time.value_or(ctx.clock.nowNanos()), **follower);
  }
}

util::Status apacheLogReplay(const pipeline::SourceContext& ctx, const std::string& path,
                             util::DeadLetterQueue* dead_letters) {
  if (auto kind = checkLogPath(path); !kind) return kind.error();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::pathError(path, util::systemErrorText(errno));
  checkFormatAtStart(path, LogLayout{LogLayout::Kind::Apache, {}}, FormatCheckOptions{});
  LineReader reader(fd);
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
  LineHandler handler(ctx, path, dead_letters);
  uint64_t number = 0;
  util::Status ended;
  while (!ctx.stop.stop_requested()) {
    auto line = reader.next();
    if (!line) {
      // A read failure is reported; an overlong line ends the replay quietly.
      if (line.kind() == util::ErrorKind::Io) ended = util::makeError(path + ": " + line.message());
      break;
    }
    if (!line->has_value()) break;
    counts.line((*line)->size());
    if (!handler.read(**line, ++number)) continue;
    const auto& time = handler.fields().Time;
    const int64_t created_at = time ? pacing.waitUntilDue(*time) : ctx.clock.nowNanos();
    if (ctx.stop.stop_requested()) break;
    handler.publish(created_at, stage, origins.at(reader.lineOffset()));
  }
  ::close(fd);
  return ended;
}

}  // namespace doz::logs
