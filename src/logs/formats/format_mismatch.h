// Where a log line leaves the layout it was expected to have, in words an operator can act
// on. The nginx pattern and the Apache and LTSV readers each explain their own mismatches.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace doz::logs {

struct FormatMismatch {
  // 0-based index of the first byte that does not fit; the line's length when the line
  // ended before the layout did.
  size_t offset = 0;
  // What the layout wanted there and what the line holds, e.g.
  //   expected "[" (before $time_local), found "l"
  std::string what;
};

// `bytes` between double quotes for a message, at most `max` bytes of it (then "..."):
// the quote and the backslash escaped by a backslash, tab, LF and CR as \t \n \r, other
// bytes outside printable ASCII as \xNN, so the text stays one printable line.
std::string quoteBytes(std::string_view bytes, size_t max = 24);

// What was found at `offset` of `line`: the quoted bytes from there (at most `count`, at
// least one), or "the end of the line".
std::string foundAt(std::string_view line, size_t offset, size_t count = 1);

}  // namespace doz::logs
