#include "logs/formats/format_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "logs/formats/nginx_entry.h"
#include "logs/log_path.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/unique_fd.h"

namespace doz::logs {
namespace {

constexpr size_t kReadBytes = 64 * 1024;

ssize_t readSome(int fd, char* buf, size_t n) {
  ssize_t got;
  do {
    got = ::read(fd, buf, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

// The line as checked: one CR before the LF dropped when asked for (never from a line over
// the bound, whose end was not kept).
std::string_view checkedText(std::string_view line, uint64_t length, const FormatCheckOptions& o) {
  if (o.strip_cr && length == line.size() && !line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

// Reads lines from the first byte of `fd` and calls take(line, offset, length) for each:
// `length` is the line's whole length without its LF, `line` at most its first
// o.max_line_bytes bytes (the rest is skipped, not kept). A last line without an LF counts.
// take() returns false to stop.
template <typename Take>
int readFirstLines(int fd, const FormatCheckOptions& o, Take&& take) {
  std::unique_ptr<char[]> buf(new char[kReadBytes]);
  std::string line;
  uint64_t length = 0;
  uint64_t start = 0;
  auto append = [&](const char* bytes, size_t n) {
    const size_t room = line.size() < o.max_line_bytes ? o.max_line_bytes - line.size() : 0;
    line.append(bytes, std::min(n, room));
    length += n;
  };
  for (;;) {
    const ssize_t got = readSome(fd, buf.get(), kReadBytes);
    if (got < 0) return errno;
    if (got == 0) {
      if (length > 0) take(std::string_view(line), start, length);
      return 0;
    }
    const char* p = buf.get();
    const char* const end = p + got;
    while (p < end) {
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      append(p, static_cast<size_t>((nl ? nl : end) - p));
      if (nl == nullptr) break;
      if (!take(std::string_view(line), start, length)) return 0;
      start += length + 1;
      length = 0;
      line.clear();
      p = nl + 1;
    }
  }
}

// Reads back from the end of `fd` (a regular file of `size` bytes) at most
// kFormatCheckTailBytes and calls take(line, offset, length) for each of the last
// o.max_lines complete lines in that window, in file order. Bytes after the last LF are an
// unfinished line and are left out.
template <typename Take>
int readLastLines(int fd, uint64_t size, const FormatCheckOptions& o, Take&& take) {
  if (o.max_lines == 0) return 0;
  const size_t cap = static_cast<size_t>(std::min<uint64_t>(size, kFormatCheckTailBytes));
  std::unique_ptr<char[]> buf(new char[cap == 0 ? 1 : cap]);
  // The window [lo, size) fills buf from its end.
  uint64_t lo = size;
  size_t newlines = 0;
  while (lo > 0 && size - lo < cap && newlines <= o.max_lines) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>({kReadBytes, lo, cap - (size - lo)}));
    char* into = buf.get() + (cap - (size - lo)) - n;
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd, into + done, n - done, static_cast<off_t>(lo - n + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno;
      if (got == 0) return 0;  // shrank meanwhile: check nothing rather than guess
      done += static_cast<size_t>(got);
    }
    newlines += static_cast<size_t>(std::count(into, into + n, '\n'));
    lo -= n;
  }
  const std::string_view window(buf.get() + (cap - (size - lo)), static_cast<size_t>(size - lo));
  const size_t last = window.rfind('\n');
  if (last == std::string_view::npos) return 0;
  size_t first = 0;
  if (lo > 0) first = window.find('\n') + 1;  // the window may start inside a line
  std::vector<size_t> starts;
  for (size_t at = first; at <= last; at = window.find('\n', at) + 1) starts.push_back(at);
  const size_t skip = starts.size() > o.max_lines ? starts.size() - o.max_lines : 0;
  for (size_t i = skip; i < starts.size(); ++i) {
    const size_t length = window.find('\n', starts[i]) - starts[i];
    take(window.substr(starts[i], std::min<size_t>(length, o.max_line_bytes)), lo + starts[i],
         length);
  }
  return 0;
}

}  // namespace

FormatChecker::FormatChecker(bool apache) : state_(std::make_unique<State>()) {
  state_->report.apache = apache;
}

util::Result<FormatChecker> FormatChecker::create(const LogLayout& layout) {
  if (layout.kind == LogLayout::Kind::Apache) return FormatChecker(true);
  auto pattern = buildNginxPattern(layout.nginx_format);
  if (!pattern) return pattern.error();
  FormatChecker checker(false);
  State& state = *checker.state_;
  state.pattern.emplace(std::move(*pattern));
  state.fields.emplace(*state.pattern);
  return checker;
}

void FormatChecker::mismatch(uint64_t number, uint64_t offset, FormatMismatch where) {
  if (!state_->report.first_mismatch) {
    state_->report.first_mismatch = FormatCheckReport::Line{number, offset, std::move(where)};
  }
}

void FormatChecker::reject(uint64_t number, uint64_t offset, std::string_view reason) {
  ++state_->report.rejected;
  if (!state_->report.first_rejected) {
    state_->report.first_rejected =
        FormatCheckReport::Rejection{number, offset, std::string(reason)};
  }
}

void FormatChecker::add(std::string_view line, uint64_t number, uint64_t offset) {
  ++state_->report.lines;
  if (state_->report.apache) {
    checkApache(line, number, offset);
  } else {
    checkNginx(line, number, offset);
  }
}

void FormatChecker::addTooLong(uint64_t number, uint64_t offset, uint64_t length, size_t bound) {
  ++state_->report.lines;
  mismatch(number, offset,
           FormatMismatch{bound, "the line is " + std::to_string(length) +
                                     " bytes long, longer than the " + std::to_string(bound) +
                                     " bytes a line may have"});
}

void FormatChecker::checkNginx(std::string_view line, uint64_t number, uint64_t offset) {
  if (!parseNginxLine(*state_->pattern, line, *state_->fields)) {
    auto where = explainNginxMismatch(*state_->pattern, line);
    mismatch(number, offset,
             where ? std::move(*where)
                   : FormatMismatch{
                         0, "the line does not match " + quoteBytes(state_->pattern->text())});
    return;
  }
  ++state_->report.matched;
  auto at = nginxAddressAndTime(*state_->fields);
  if (!at) {
    reject(number, offset, at.message());
    return;
  }
  if (auto made = nginxRequestFromFields(*state_->fields, at->address, at->logged_unix_nanos, {},
                                         state_->request);
      !made) {
    reject(number, offset, made.message());
  }
}

void FormatChecker::checkApache(std::string_view line, uint64_t number, uint64_t offset) {
  if (state_->report.reader) {
    const util::Status read = readLogLine(*state_->report.reader, line, state_->entry);
    if (read) {
      ++state_->report.matched;
      return;
    }
    if (auto where = explainLogMismatch(*state_->report.reader, line)) {
      mismatch(number, offset, std::move(*where));
      return;
    }
    ++state_->report.matched;
    reject(number, offset, read.message());
    return;
  }
  auto guessed = guessLogFormat(line);
  if (guessed) {
    state_->report.reader = guessed->reader;
    ++state_->report.matched;
    return;
  }
  // No reader yet, and the guess failed: explain by the reader the line looks made for.
  const bool looks_ltsv = line.find("\thost:") != std::string_view::npos ||
                          line.find("\ttime:") != std::string_view::npos;
  std::optional<FormatMismatch> where;
  if (looks_ltsv) {
    where = explainLtsvMismatch(line);
    if (where && !explainApacheMismatch(line)) where.reset();
  } else {
    where = explainApacheMismatch(line);
  }
  if (where) {
    mismatch(number, offset, std::move(*where));
    return;
  }
  ++state_->report.matched;
  reject(number, offset, guessed.message());
}

util::Result<FormatCheckReport> checkFormat(const std::string& path, const LogLayout& layout,
                                            const FormatCheckOptions& options) {
  auto checker = FormatChecker::create(layout);
  if (!checker) return checker.error();
  FormatCheckReport& report = checker->report();
  report.tail = options.tail;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::pathError(path, util::systemErrorText(errno));
  if (options.tail && !S_ISREG(st.st_mode)) return report;  // no end to read back from
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::pathError(path, util::systemErrorText(errno));
  const util::UniqueFd closer(fd);

  uint64_t number = 0;
  auto take = [&](std::string_view line, uint64_t offset, uint64_t length) {
    ++number;
    if (length > options.max_line_bytes) {
      checker->addTooLong(number, offset, length, options.max_line_bytes);
    } else {
      checker->add(checkedText(line, length, options), number, offset);
    }
    return number < options.max_lines;
  };
  int err = 0;
  if (options.tail) {
    if (fstat(fd, &st) != 0) return util::pathError(path, util::systemErrorText(errno));
    err = readLastLines(fd, static_cast<uint64_t>(st.st_size), options, take);
  } else if (options.max_lines > 0) {
    err = readFirstLines(fd, options, take);
  }
  if (err != 0) return util::pathError(path, util::systemErrorText(err));
  return std::move(report);
}

std::vector<std::string> renderFormatCheck(const FormatCheckReport& r) {
  std::vector<std::string> out;
  std::string head = "format check: " + std::to_string(r.matched) + " of " +
                     std::to_string(r.lines) + " lines match";
  if (r.rejected > 0) head += " (" + std::to_string(r.rejected) + " rejected as invalid requests)";
  out.push_back(std::move(head));
  if (r.apache) {
    std::string guess = "log format guess: ";
    if (!r.reader) {
      guess += "none (no line reads as Apache or LTSV)";
    } else {
      guess += *r.reader == LogReader::Ltsv ? "LTSV" : "Apache";
    }
    out.push_back(std::move(guess));
  }
  if (r.first_mismatch) {
    const FormatCheckReport::Line& m = *r.first_mismatch;
    std::string line = "line " + std::to_string(m.number);
    if (r.tail) {
      line += " of the last " + std::to_string(r.lines) + " (starting at offset " +
              std::to_string(m.offset) + " of the file)";
    }
    line += ": at byte " + std::to_string(m.where.offset + 1) + ", " + m.where.what;
    out.push_back(std::move(line));
  }
  return out;
}

void checkFormatAtStart(const std::string& path, const LogLayout& layout,
                        const FormatCheckOptions& options) {
  auto kind = checkLogPath(path);
  if (!kind || *kind == LogPathKind::Fifo) return;
  auto report = checkFormat(path, layout, options);
  if (!report || report->allMatch()) return;
  std::string message;
  for (const std::string& line : renderFormatCheck(*report)) {
    if (!message.empty()) message += "; ";
    message += line;
  }
  util::logLine(message);
}

}  // namespace doz::logs
