// Grammars:
//
//   bool = "1" / "t" / "T" / "TRUE" / "true" / "True" / "0" / "f" / "F" / "FALSE" / "false" / "False"
//   int  = [ "+" / "-" ] ( "0" ( "x" / "X" ) 1*HEXDIG / "0" *ODIGIT / NZDIGIT *DIGIT )
//
// ODIGIT is 0-7; a digit beyond the base (0x1g, 08) is a syntax error; the value must fit
// -2^63 .. 2^63-1.
#include "settings/value_text.h"

#include <cstdint>

namespace doz::settings {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 character at the start of `s` (which is not empty). Returns the code
// point and sets `width`; for an invalid sequence (overlong, surrogate, beyond U+10FFFF,
// truncated) returns -1 with width 1.
int32_t decodeRune(std::string_view s, size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  width = 1;
  if (b0 < 0x80) return b0;
  auto cont = [&](size_t i) -> int {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return -1;
    width = 2;
    return ((b0 & 0x1F) << 6) | c1;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return -1;
    const int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return -1;
    width = 3;
    return r;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return -1;
    const int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (r < 0x10000 || r > 0x10FFFF) return -1;
    width = 4;
    return r;
  }
  return -1;
}

// Whether a non-ASCII code point is shown as it is. Covers the classes listed in
// quote()'s contract; unassigned code points other than noncharacters count as printable.
bool isPrintableNonAscii(int32_t r) {
  struct Range {
    int32_t first, last;
  };
  static constexpr Range kHidden[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kHidden) {
    if (r >= range.first && r <= range.last) return false;
  }
  return true;
}

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

util::Error numberError(std::string_view function, std::string_view text,
                        std::string_view reason) {
  std::string message = "strconv.";
  message.append(function);
  message += ": parsing ";
  message += quote(text);
  message += ": ";
  message.append(reason);
  return util::makeError(std::move(message));
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    size_t width = 1;
    const int32_t r = decodeRune(text.substr(i), width);
    if (r < 0) {
      appendHexByte(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const std::string_view bytes = text.substr(i, width);
    i += width;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x20 && r < 0x7F) {
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x80 && isPrintableNonAscii(r)) {
      out.append(bytes);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            appendHexByte(out, static_cast<unsigned char>(r));
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
          }
      }
    }
  }
  out.push_back('"');
  return out;
}

util::Result<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return numberError("ParseBool", text, "invalid syntax");
}

util::Result<int64_t> parseInt(std::string_view text) {
  if (text.empty()) return numberError("ParseInt", text, "invalid syntax");
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return numberError("ParseInt", text, "invalid syntax");

  uint64_t base = 10;
  if (s[0] == '0' && s.size() > 1 && (s[1] == 'x' || s[1] == 'X')) {
    if (s.size() < 3) return numberError("ParseInt", text, "invalid syntax");
    base = 16;
    s.remove_prefix(2);
  } else if (s[0] == '0') {
    base = 8;
  }

  // Digits are read left to right; the first bad digit or the first overflow decides
  // the error.
  uint64_t n = 0;
  const uint64_t cutoff = UINT64_MAX / base + 1;  // smallest n with n * base > UINT64_MAX
  for (char c : s) {
    uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return numberError("ParseInt", text, "invalid syntax");
    }
    if (d >= base) return numberError("ParseInt", text, "invalid syntax");
    if (n >= cutoff) return numberError("ParseInt", text, "value out of range");
    n *= base;
    const uint64_t next = n + d;
    if (next < n) return numberError("ParseInt", text, "value out of range");
    n = next;
  }
  const uint64_t limit = uint64_t{1} << 63;
  if ((!negative && n >= limit) || (negative && n > limit)) {
    return numberError("ParseInt", text, "value out of range");
  }
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

}  // namespace doz::settings
