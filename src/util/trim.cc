#include "util/trim.h"

#include <cstdint>

namespace doz::util {
namespace {

// Length of the white-space character starting at text[i], 0 when there is none there.
// White space: \t \n \v \f \r, blank, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
size_t spaceAt(std::string_view text, size_t i) {
  const auto c = static_cast<uint8_t>(text[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  const size_t left = text.size() - i;
  if (c == 0xc2 && left >= 2) {
    const auto d = static_cast<uint8_t>(text[i + 1]);
    return d == 0x85 || d == 0xa0 ? 2 : 0;
  }
  if (left < 3) return 0;
  const auto d = static_cast<uint8_t>(text[i + 1]);
  const auto e = static_cast<uint8_t>(text[i + 2]);
  if (c == 0xe1 && d == 0x9a && e == 0x80) return 3;  // U+1680
  if (c == 0xe2 && d == 0x80 && (e <= 0x8a || e == 0xa8 || e == 0xa9 || e == 0xaf)) {
    return e >= 0x80 ? 3 : 0;
  }
  if (c == 0xe2 && d == 0x81 && e == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character ending at text[end-1], 0 when there is none.
size_t spaceBefore(std::string_view text, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(text.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t n = spaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t n = spaceBefore(text.substr(begin), end - begin);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace doz::util
