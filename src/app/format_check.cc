#include "app/format_check.h"

#include <cstdint>
#include <string>

#include "app/source_selection.h"
#include "logs/formats/format_check.h"
#include "logs/log_path.h"
#include "util/log.h"
#include "util/quoted_text.h"

namespace doz::app {

int runFormatCheck(const settings::Config& c, std::ostream& out) {
  using logs::LogLayout;
  std::string path;
  LogLayout layout;
  logs::FormatCheckOptions options;
  // A followed log is read as its follower reads it: CR kept, its own line bound.
  logs::FormatCheckOptions followed;
  followed.strip_cr = false;
  followed.max_line_bytes = c.MaxLineBytes > 0 ? static_cast<size_t>(c.MaxLineBytes) : SIZE_MAX;
  if (!c.ApacheReplay.empty()) {
    path = c.ApacheReplay;
    layout.kind = LogLayout::Kind::Apache;
  } else if (!c.NginxReplay.empty()) {
    // Without a format every line matches the empty pattern and none holds a field.
    if (c.NginxLogFormat.empty()) {
      std::string message = "-check-format: ";
      message += missingNginxFormat("-nginx-replay", "its lines cannot be checked");
      util::logLine(message);
      return 1;
    }
    path = c.NginxReplay;
    layout.nginx_format = c.NginxLogFormat;
  } else if (!c.ApacheLog.empty()) {
    path = c.ApacheLog;
    layout.kind = LogLayout::Kind::Apache;
    options = followed;
  } else if (!c.NginxLog.empty() && !c.NginxLogFormat.empty()) {
    path = c.NginxLog;
    layout.nginx_format = c.NginxLogFormat;
    options = followed;
  } else {
    std::string message =
        "-check-format: no access log to check (-apache-replay, -nginx-replay, -apache-log, "
        "or -nginx-log with -nginx-format)";
    if (!c.NginxLog.empty()) {
      message += "; ";
      message += missingNginxFormat("-nginx-log", "it is not checked");
    }
    util::logLine(message);
    return 1;
  }
  if (auto kind = logs::checkLogPath(path); !kind) {
    util::logLine(kind.message());
    return 1;
  }
  auto report = logs::checkFormat(path, layout, options);
  if (!report) {
    util::logLine(report.message());
    return 1;
  }
  for (const std::string& line : logs::renderFormatCheck(*report)) out << line << '\n';
  out.flush();
  // Lines that all fit their layout but of which none would become a record are no success.
  if (report->allRejected() && report->first_rejected) {
    std::string reason = report->first_rejected->reason;
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    util::logLine("-check-format: no line of " + path + " would become a record; the first, line " +
                  std::to_string(report->first_rejected->number) +
                  ", is rejected for: " + util::escapeForLog(reason));
    return 1;
  }
  return report->allMatch() ? 0 : 1;
}

}  // namespace doz::app
