// A buffered reader of the lines of a finished file (the replays read logs with it).
//
//   file = *(line LF) [last-line]
//   line = *(byte except LF)            ; one CR directly before the LF is dropped
//   last-line = 1*(byte except LF)      ; delivered although no LF ends it
//
// A line may hold at most kMaxLineBytes bytes counting its end-of-line characters; an
// unterminated last line counts as if an LF ended it. Memory stays bounded: one buffer of
// a fixed size, allocated once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace doz::logs {

class LineReader {
 public:
  static constexpr size_t kMaxLineBytes = 65536;

  // Reads from `fd` (not owned, not closed here) from its current position.
  explicit LineReader(int fd);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its LF and without one CR before the LF (or before the end of
  // an unterminated last line). Empty lines are delivered as empty views. The view points
  // into the reader's buffer and stays valid until the next call.
  //   value nullopt          end of file;
  //   error kind Invalid     "line too long: more than 65536 bytes": the line exceeds the
  //                          limit; the reader stops (every later call repeats the error);
  //   error kind Io          read(2) failed (message: the system's error text); bytes read
  //                          after the last delivered line are discarded.
  // Not thread-safe: one reader per thread.
  util::Result<std::optional<std::string_view>> next();

  // The offset in the file of the first byte of the line last returned by next(), counted
  // from where the descriptor stood when the reader was made.
  uint64_t lineOffset() const { return line_offset_; }

 private:
  int fd_;
  uint64_t buf_offset_ = 0;  // offset of buf_[0] from where reading began
  uint64_t line_offset_ = 0;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last byte read
  bool eof_ = false;
  std::optional<util::Error> failed_;
};

}  // namespace doz::logs
