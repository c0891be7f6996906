#include "request_list/csv_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace doz::request_list {
namespace {

constexpr std::string_view kErrBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kErrQuote = "extraneous or missing \" in quoted-field";
constexpr std::string_view kErrFieldCount = "wrong number of fields";

size_t lengthNL(std::string_view line) { return !line.empty() && line.back() == '\n' ? 1 : 0; }

util::Error parseError(int start_line, int line, int column, std::string_view cause) {
  char head[96];
  if (start_line != line) {
    std::snprintf(head, sizeof head,
                  "record on line %d; parse error on line %d, column %d: ", start_line, line,
                  column);
  } else {
    std::snprintf(head, sizeof head, "parse error on line %d, column %d: ", line, column);
  }
  std::string message(head);
  message.append(cause);
  return util::makeError(std::move(message), util::ErrorKind::Invalid);
}

util::Error fieldCountError(int line) {
  char head[64];
  std::snprintf(head, sizeof head, "record on line %d: ", line);
  std::string message(head);
  message.append(kErrFieldCount);
  return util::makeError(std::move(message), util::ErrorKind::Invalid);
}

util::Error tooLongError(int line, uint64_t length, size_t bound) {
  char text[128];
  std::snprintf(text, sizeof text,
                "line %d is %llu bytes long, more than -max-line-bytes allows (%zu): skipped", line,
                static_cast<unsigned long long>(length), bound);
  return util::makeError(text, util::ErrorKind::Invalid);
}

}  // namespace

CsvReader::CsvReader(ReadBytes read, char separator, size_t max_line_bytes)
    : read_(std::move(read)),
      separator_(separator),
      max_line_bytes_(max_line_bytes > 0 ? max_line_bytes : SIZE_MAX),
      buffer_(kChunkSize) {}

std::string_view CsvReader::field(size_t i) const {
  size_t from = i == 0 ? 0 : field_ends_[i - 1];
  return std::string_view(record_).substr(from, field_ends_[i] - from);
}

util::Result<std::string_view> CsvReader::readLine() {
  // Find the line end, reading more input while the buffer holds no complete line.
  size_t scanned = begin_;
  const char* newline = nullptr;
  for (;;) {
    newline = static_cast<const char*>(std::memchr(buffer_.data() + scanned, '\n', end_ - scanned));
    if (newline != nullptr || eof_) break;
    if (end_ - begin_ > max_line_bytes_) return skipLongLine(end_ - begin_);
    scanned = end_;
    if (begin_ > 0) {  // make room at the back
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      scanned -= begin_;
      end_ -= begin_;
      begin_ = 0;
    }
    // Room for the bound and an LF at most (the line here is within the bound, so this
    // grows): a line that fills it without an LF is over.
    if (end_ == buffer_.size()) {
      const size_t room = max_line_bytes_ == SIZE_MAX ? SIZE_MAX : max_line_bytes_ + 1;
      buffer_.resize(std::min(buffer_.size() * 2, room));
    }
    auto got = read_(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
    if (!got) return got.error();
    if (*got == 0) {
      eof_ = true;
    } else {
      end_ += *got;
    }
  }
  size_t stop = newline != nullptr ? static_cast<size_t>(newline - buffer_.data()) + 1 : end_;
  char* start = buffer_.data() + begin_;
  size_t size = stop - begin_;
  begin_ = stop;
  if (const size_t length = newline != nullptr ? size - 1 : size; length > max_line_bytes_) {
    return tooLongError(++line_number_, length, max_line_bytes_);
  }
  if (size == 0) return std::string_view();  // end of input
  ++line_number_;
  if (newline == nullptr) {
    // The last line of the input: a trailing CR is dropped.
    if (start[size - 1] == '\r') --size;
  } else if (size >= 2 && start[size - 2] == '\r') {
    start[size - 2] = '\n';
    --size;
  }
  return std::string_view(start, size);
}

util::Result<bool> CsvReader::read() {
  // Skip empty lines.
  std::string_view line;
  for (;;) {
    auto next = readLine();
    if (!next) return next.error();
    line = *next;
    if (line.empty()) return false;  // end of input
    if (line.size() == lengthNL(line)) continue;
    break;
  }

  const int record_line = line_number_;
  record_line_ = record_line;
  record_.clear();
  field_ends_.clear();
  int pos_line = line_number_;
  int pos_col = 1;
  std::optional<util::Error> error;

  for (;;) {
    if (line.empty() || line.front() != '"') {
      // Plain field.
      size_t sep = line.find(separator_);
      std::string_view value = sep != std::string_view::npos
                                   ? line.substr(0, sep)
                                   : line.substr(0, line.size() - lengthNL(line));
      if (size_t quote = value.find('"'); quote != std::string_view::npos) {
        error =
            parseError(record_line, line_number_, pos_col + static_cast<int>(quote), kErrBareQuote);
        break;
      }
      record_.append(value);
      field_ends_.push_back(record_.size());
      if (sep == std::string_view::npos) break;
      line.remove_prefix(sep + 1);
      pos_col += static_cast<int>(sep) + 1;
      continue;
    }

    // Quoted field.
    line.remove_prefix(1);
    pos_col += 1;
    bool field_done = false;
    bool record_done = false;
    while (!field_done) {
      size_t quote = line.find('"');
      if (quote != std::string_view::npos) {
        record_.append(line.substr(0, quote));
        line.remove_prefix(quote + 1);
        pos_col += static_cast<int>(quote) + 1;
        if (!line.empty() && line.front() == '"') {  // "" stands for one quote
          record_.push_back('"');
          line.remove_prefix(1);
          pos_col += 1;
        } else if (!line.empty() && line.front() == separator_) {
          line.remove_prefix(1);
          pos_col += 1;
          field_ends_.push_back(record_.size());
          field_done = true;
        } else if (lengthNL(line) == line.size()) {
          field_ends_.push_back(record_.size());
          field_done = record_done = true;
        } else {
          error = parseError(record_line, line_number_, pos_col - 1, kErrQuote);
          field_done = record_done = true;
        }
      } else if (!line.empty()) {
        // The field goes on past the line end.
        record_.append(line);
        pos_col += static_cast<int>(line.size());
        auto next = readLine();
        if (!next) return next.error();
        line = *next;
        if (!line.empty()) {
          pos_line += 1;
          pos_col = 1;
        }
      } else {
        // The input ended inside the quotes.
        error = parseError(record_line, pos_line, pos_col, kErrQuote);
        field_done = record_done = true;
      }
    }
    if (record_done) break;
  }

  // The first record read fixes the field count, even a rejected one.
  const int count = static_cast<int>(field_ends_.size());
  if (fields_per_record_ > 0) {
    if (count != fields_per_record_ && !error) error = fieldCountError(record_line);
  } else if (fields_per_record_ == 0) {
    fields_per_record_ = count;
  }
  if (error) return *error;
  return true;
}

util::Error CsvReader::skipLongLine(uint64_t length) {
  begin_ = end_ = 0;
  for (;;) {
    auto got = read_(std::span<char>(buffer_.data(), buffer_.size()));
    if (!got) return got.error();
    if (*got == 0) {
      eof_ = true;
      break;
    }
    if (const void* newline = std::memchr(buffer_.data(), '\n', *got); newline != nullptr) {
      begin_ = static_cast<size_t>(static_cast<const char*>(newline) - buffer_.data()) + 1;
      end_ = *got;
      length += begin_ - 1;
      break;
    }
    length += *got;
  }
  return tooLongError(++line_number_, length, max_line_bytes_);
}

ReadBytes readFromString(std::string_view text) {
  auto rest = std::make_shared<std::string_view>(text);
  return [rest](std::span<char> out) -> util::Result<size_t> {
    size_t n = std::min(out.size(), rest->size());
    std::memcpy(out.data(), rest->data(), n);
    rest->remove_prefix(n);
    return n;
  };
}

}  // namespace doz::request_list
