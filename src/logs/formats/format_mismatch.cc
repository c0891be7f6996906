#include "logs/formats/format_mismatch.h"

#include <algorithm>

namespace doz::logs {

std::string quoteBytes(std::string_view bytes, size_t max) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool cut = bytes.size() > max;
  if (cut) bytes = bytes.substr(0, max);
  std::string out = "\"";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  if (cut) out += "...";
  return out;
}

std::string foundAt(std::string_view line, size_t offset, size_t count) {
  if (offset >= line.size()) return "the end of the line";
  return quoteBytes(line.substr(offset, std::max<size_t>(count, 1)));
}

}  // namespace doz::logs
