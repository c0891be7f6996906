// The request-list reader: CSV records with a configurable one-byte separator.
//
// Grammar (RFC 4180 quoting, strict quotes, separator SEP, here one space):
//
//   input    = *(line)
//   line     = empty-line / record
//   empty    = [CR] LF                     ; skipped, but counted as a line
//   record   = field *(SEP field) [CR] LF  ; or the end of input instead of the line end
//   field    = quoted / plain
//   plain    = *(any byte but SEP, LF and DQUOTE)
//   quoted   = DQUOTE *(any byte but DQUOTE / DQUOTE DQUOTE) DQUOTE
//              ; may span lines; a doubled quote stands for one quote
//
// A CR directly before LF is dropped on every line (also inside quoted fields), and a lone
// CR at the very end of the input is dropped too. Leading blanks are kept, so two
// separators in a row give an empty field and a line starting with SEP has an empty first
// field. The first record read fixes the number of fields; a later record with another
// count is rejected.
//
// Errors carry the texts, line and column rules of the common CSV readers, with lines
// counted from 1 over every line of the input and columns as 1-based byte offsets:
//   "record on line %d: wrong number of fields"
//   "parse error on line %d, column %d: bare \" in non-quoted-field"
//   "parse error on line %d, column %d: extraneous or missing \" in quoted-field"
//   "record on line %d; parse error on line %d, column %d: ..."  (record spans lines)
//   "line %d is %llu bytes long, more than -max-line-bytes allows (%zu): skipped"
// A parse error rejects one record: the reader is positioned behind the line where the
// error was found and the next read goes on from there.
//
// With a bound on the line length (its bytes without the LF), a longer line is read and
// dropped up to its LF without being kept, and rejects the record it belongs to; the line
// buffer never grows past the bound and an LF (or one chunk, when that is larger).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace doz::request_list {

// Fills the buffer with the next bytes of the input; returns the count, 0 at the end of
// the input, or an Io error.
using ReadBytes = std::function<util::Result<size_t>(std::span<char>)>;

class CsvReader {
 public:
  static constexpr size_t kChunkSize = 64 * 1024;

  // `max_line_bytes`: the longest line kept; 0: no bound.
  CsvReader(ReadBytes read, char separator, size_t max_line_bytes = 0);

  // Reads the next record.
  //   true:  a record; fields() and recordLine() describe it until the next call.
  //   false: the end of the input.
  //   Error kind Invalid: a record rejected (message as above); reading may go on.
  //   Error kind Io: the input failed; the reader is not usable afterwards.
  util::Result<bool> read();

  size_t fieldCount() const { return field_ends_.size(); }
  // Field i of the last record (unescaped), valid until the next read().
  std::string_view field(size_t i) const;
  // Line on which the last record began.
  int recordLine() const { return record_line_; }

 private:
  // Next line including its LF (absent on the last line of the input), CR LF turned
  // into LF. Empty at the end of the input. The view is valid until the next call.
  // Error kind Invalid: the line is over the bound (and skipped); kind Io: the input failed.
  util::Result<std::string_view> readLine();
  // Drops the rest of a line over the bound, of which `length` bytes are read; the error
  // that reports it.
  util::Error skipLongLine(uint64_t length);

  ReadBytes read_;
  char separator_;
  size_t max_line_bytes_;     // SIZE_MAX: no bound
  std::vector<char> buffer_;  // bytes read and not yet handed out: [begin_, end_)
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  int line_number_ = 0;        // lines read so far
  int fields_per_record_ = 0;  // 0 until the first record fixes it
  int record_line_ = 0;
  std::string record_;  // the unescaped fields, back to back
  std::vector<size_t> field_ends_;
};

// Reads a whole in-memory text; for tests, fuzzing and small inputs.
ReadBytes readFromString(std::string_view text);

}  // namespace doz::request_list
