// Checking a log against the layout its source expects, without publishing anything.
//
// A checked line matches when the layout fits it: the nginx pattern matches it, or, for an
// Apache log, the reader reads it or rejects it only for its request (explainApacheMismatch
// and explainLtsvMismatch say where a line leaves its layout). A line that matches but that
// the source would still drop (an invalid request such as the bytes of a TLS handshake the
// server logged, an empty client address, a time that cannot be read) is counted apart as
// rejected. The Apache reader is chosen as the source chooses it: by the guess on the first
// line that passes it, then fixed.
//
// Two ways to read the lines: from the first line of the file (a replay, and the operator's
// -check-format), or the last complete lines already in it (a follower, which starts at the
// end). At most kFormatCheckLines lines are read either way, so a check costs the same
// whatever the size of the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/formats/apache_entry.h"
#include "logs/formats/apache_reader.h"
#include "logs/formats/format_mismatch.h"
#include "logs/formats/nginx_format.h"
#include "logs/line_reader.h"
#include "record/request.h"
#include "util/result.h"

namespace doz::logs {

inline constexpr size_t kFormatCheckLines = 1000;
// How far back from the end of the file a check of the last lines reads at most.
inline constexpr size_t kFormatCheckTailBytes = 4 << 20;

// The layout a log is checked against.
struct LogLayout {
  enum class Kind { Nginx, Apache };
  Kind kind = Kind::Nginx;
  std::string nginx_format;  // Nginx: the log_format text (empty allowed)
};

struct FormatCheckOptions {
  bool tail = false;  // the last complete lines already in the file instead of the first
  size_t max_lines = kFormatCheckLines;
  // A longer line does not match (its bytes beyond the bound are skipped, not kept).
  size_t max_line_bytes = LineReader::kMaxLineBytes;
  bool strip_cr = true;  // one CR before the LF is no part of the line (the replays' reader)
};

struct FormatCheckReport {
  bool apache = false;    // checked against the Apache/LTSV readers
  bool tail = false;      // the last lines of the file were checked
  uint64_t lines = 0;     // lines checked
  uint64_t matched = 0;   // lines the layout fits, the rejected ones included
  uint64_t rejected = 0;  // lines that match but that the source would drop
  struct Line {
    uint64_t number = 0;  // 1-based: from the file's first line, or among the checked lines
                          // of a tail check
    uint64_t offset = 0;  // byte offset of the line's start in the file
    FormatMismatch where;
  };
  std::optional<Line> first_mismatch;
  // The first line that matched but was rejected, with the source's reason for it.
  struct Rejection {
    uint64_t number = 0;  // as Line::number
    uint64_t offset = 0;
    std::string reason;
  };
  std::optional<Rejection> first_rejected;
  std::optional<LogReader> reader;  // Apache: what the guess chose, once a line passed it

  bool allMatch() const { return matched == lines; }
  // Lines were checked and none of them would become a record.
  bool allRejected() const { return lines > 0 && rejected == lines; }
};

// Checks lines one at a time against one layout and builds the report. Not thread-safe.
class FormatChecker {
 public:
  // Errors: the pattern error of buildNginxPattern.
  static util::Result<FormatChecker> create(const LogLayout& layout);

  // Checks `line` (without its LF), the `number`th checked line, starting at byte `offset`.
  void add(std::string_view line, uint64_t number, uint64_t offset);
  // Counts a line longer than `bound` bytes (of `length` bytes) as one that does not match.
  void addTooLong(uint64_t number, uint64_t offset, uint64_t length, size_t bound);

  FormatCheckReport& report() { return state_->report; }

 private:
  explicit FormatChecker(bool apache);
  void mismatch(uint64_t number, uint64_t offset, FormatMismatch where);
  void reject(uint64_t number, uint64_t offset, std::string_view reason);
  void checkNginx(std::string_view line, uint64_t number, uint64_t offset);
  void checkApache(std::string_view line, uint64_t number, uint64_t offset);

  // Everything a checker holds, on the heap: the fields point into the pattern, and moving a
  // checker (out of create()) moves one pointer. (Moved member by member, the optionals that
  // are still empty drew GCC 12's -Wmaybe-uninitialized at -O2.)
  struct State {
    FormatCheckReport report;
    std::optional<NginxPattern> pattern;
    std::optional<NginxFields> fields;  // points into `pattern`
    record::Request request;            // reused for the conversion of every nginx line
    AccessLogEntry entry;
  };
  std::unique_ptr<State> state_;
};

// Checks up to options.max_lines lines of the log at `path`. Errors: "<path>: <error
// text>" when it cannot be opened or read (kind Io); the pattern error. A tail check of a
// FIFO checks nothing (it has no end to read back from).
util::Result<FormatCheckReport> checkFormat(const std::string& path, const LogLayout& layout,
                                            const FormatCheckOptions& options = {});

// The report as lines of text, without line breaks:
//   format check: 997 of 1000 lines match (3 rejected as invalid requests)
//   log format guess: Apache                                  (Apache logs only)
//   line 50: at byte 13, expected "[" (before $time_local), found "l"
// The last line comes only when a line did not match; byte numbers count from 1. A line of
// a tail check is named among the checked lines and by its offset in the file:
//   line 3 of the last 1000 (at byte offset 52311): at byte 13, ...
std::vector<std::string> renderFormatCheck(const FormatCheckReport& report);

// The check a log source runs once as it starts (options.tail for a follower). When not
// every checked line matches, writes one log line: the rendered lines joined by "; ".
// Errors are not reported here: the source meets them itself. A FIFO is not read (its
// lines belong to the source).
void checkFormatAtStart(const std::string& path, const LogLayout& layout,
                        const FormatCheckOptions& options);

}  // namespace doz::logs
