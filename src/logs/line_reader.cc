#include "logs/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/os_error.h"

namespace doz::logs {
namespace {
// Four lines' worth, so that long lines rarely force a move of the unread bytes.
constexpr size_t kBufferBytes = 4 * LineReader::kMaxLineBytes;
}  // namespace

LineReader::LineReader(int fd) : fd_(fd), buf_(new char[kBufferBytes]) {}

util::Result<std::optional<std::string_view>> LineReader::next() {
  if (failed_) return *failed_;
  size_t scanned = start_;  // bytes before this offset hold no LF
  for (;;) {
    const size_t avail = end_ - scanned;
    if (avail > 0) {
      const char* base = buf_.get();
      const void* nl = std::memchr(base + scanned, '\n', avail);
      if (nl != nullptr) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
        if (at - start_ + 1 <= kMaxLineBytes) {
          size_t len = at - start_;
          if (len > 0 && base[start_ + len - 1] == '\r') --len;
          std::string_view line(base + start_, len);
          line_offset_ = buf_offset_ + start_;
          start_ = at + 1;
          return std::optional<std::string_view>(line);
        }
      }
      scanned = end_;
    }
    // No LF among the unconsumed bytes.
    if (end_ - start_ >= kMaxLineBytes) {
      failed_ = util::makeError("line too long: more than 65536 bytes", util::ErrorKind::Invalid);
      return *failed_;
    }
    if (eof_) {
      if (start_ == end_) return std::optional<std::string_view>();
      size_t len = end_ - start_;
      if (buf_[start_ + len - 1] == '\r') --len;
      std::string_view line(buf_.get() + start_, len);
      line_offset_ = buf_offset_ + start_;
      start_ = end_;
      return std::optional<std::string_view>(line);
    }
    if (end_ == kBufferBytes) {  // make room: move the unconsumed bytes to the front
      const size_t keep = end_ - start_;
      std::memmove(buf_.get(), buf_.get() + start_, keep);
      buf_offset_ += start_;
      scanned -= start_;
      start_ = 0;
      end_ = keep;
    }
    ssize_t n;
    do {
      n = ::read(fd_, buf_.get() + end_, kBufferBytes - end_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      failed_ = util::makeError(util::systemErrorText(errno), util::ErrorKind::Io);
      return *failed_;
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

}  // namespace doz::logs
