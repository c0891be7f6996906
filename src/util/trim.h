// Trimming of leading and trailing characters from a view; the result views the same bytes.
//
// trimIf removes single bytes for which a predicate holds (each caller names its own set:
// blanks, blanks and line ends, ...); trimSpace removes Unicode white space as UTF-8.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace doz::util {

// `text` without the leading and trailing bytes for which `is_trimmed(char)` is true.
template <typename IsTrimmed>
constexpr std::string_view trimIf(std::string_view text, IsTrimmed is_trimmed) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_trimmed(text[begin])) ++begin;
  while (end > begin && is_trimmed(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// `text` without leading and trailing white space: \t \n \v \f \r, blank, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. A cut or invalid UTF-8
// sequence is not white space.
std::string_view trimSpace(std::string_view text);

}  // namespace doz::util
