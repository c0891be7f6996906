#include "util/quoted_text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace doz::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What each byte becomes inside the quotes when it is not the start of a UTF-8 sequence
// that needs decoding: `size` characters of `text` (always four written, so that an entry
// is copied with one store). Size 0 marks the bytes that may start a valid sequence of two
// to four bytes (0xc2 to 0xf4).
struct ByteEscape {
  std::array<char, 4> text{};
  uint8_t size = 0;
};

constexpr auto kByteEscapes = [] {
  std::array<ByteEscape, 256> table{};
  for (size_t b = 0; b < 256; ++b) {
    ByteEscape& e = table[b];
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      e.text = {static_cast<char>(b), 0, 0, 0};
      e.size = 1;
    } else if (b >= 0xc2 && b <= 0xf4) {
      e.size = 0;
    } else {
      e.text = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
      e.size = 4;
    }
  }
  auto named = [&table](char byte, char name) {
    table[static_cast<uint8_t>(byte)] = ByteEscape{{'\\', name, 0, 0}, 2};
  };
  named('"', '"');
  named('\\', '\\');
  named('\a', 'a');
  named('\b', 'b');
  named('\f', 'f');
  named('\n', 'n');
  named('\r', 'r');
  named('\t', 't');
  named('\v', 'v');
  return table;
}();

void appendHexByte(std::string& out, uint8_t b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xf]);
}

// Decodes one UTF-8 sequence at text[i]; returns its length (0 when invalid: overlong,
// surrogate, beyond U+10FFFF or cut off) and the code point.
size_t decodeRune(std::string_view text, size_t i, uint32_t& rune) {
  const auto b0 = static_cast<uint8_t>(text[i]);
  const size_t left = text.size() - i;
  auto cont = [&](size_t k) { return static_cast<uint8_t>(text[i + k]) & 0xc0u; };
  auto low6 = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[i + k]) & 0x3fu);
  };
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  if (b0 >= 0xc2 && b0 <= 0xdf && left >= 2 && cont(1) == 0x80) {
    rune = (b0 & 0x1fu) << 6 | low6(1);
    return 2;
  }
  if (b0 >= 0xe0 && b0 <= 0xef && left >= 3 && cont(1) == 0x80 && cont(2) == 0x80) {
    rune = (b0 & 0x0fu) << 12 | low6(1) << 6 | low6(2);
    if (rune < 0x800 || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4 && left >= 4 && cont(1) == 0x80 && cont(2) == 0x80 &&
      cont(3) == 0x80) {
    rune = (b0 & 0x07u) << 18 | low6(1) << 12 | low6(2) << 6 | low6(3);
    if (rune < 0x10000 || rune > 0x10ffff) return 0;
    return 4;
  }
  return 0;
}

// Printable in the Unicode sense: letters, marks, numbers, punctuation, symbols and the
// ASCII blank. The ranges below are the controls, separators, format characters, private
// use and noncharacters; code points the tables of this program do not know are shown as
// they are, since the distinction only changes how a message shows an odd character.
bool isPrintable(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  struct Range {
    uint32_t first, last;
  };
  static constexpr Range kHidden[] = {
      {0x0080, 0x00a0},    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},
      {0x06dd, 0x06dd},    {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},
      {0x1680, 0x1680},    {0x180e, 0x180e},   {0x2000, 0x200f},   {0x2028, 0x202f},
      {0x205f, 0x206f},    {0x3000, 0x3000},   {0xd800, 0xf8ff},   {0xfdd0, 0xfdef},
      {0xfeff, 0xfeff},    {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
      {0x13430, 0x1343f},  {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe00ff},
      {0xe01f0, 0x10ffff},
  };
  if ((r & 0xfffe) == 0xfffe) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kHidden) {
    if (r < range.first) return true;  // the table is sorted
    if (r <= range.last) return false;
  }
  return true;
}

// Writes the escape of a decoded rune that is not printable (always U+0080 or above, as the
// ASCII bytes never reach the decoder): \uNNNN, or \UNNNNNNNN beyond the first plane.
char* writeEscapedRune(char* p, uint32_t r) {
  const int digits = r < 0x10000 ? 4 : 8;
  *p++ = '\\';
  *p++ = digits == 4 ? 'u' : 'U';
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *p++ = kHex[(r >> shift) & 0xf];
  return p;
}

// Writes \xHH for one byte.
char* writeHexByte(char* p, uint8_t b) {
  *p++ = '\\';
  *p++ = 'x';
  *p++ = kHex[b >> 4];
  *p++ = kHex[b & 0xf];
  return p;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  // Written through a pointer into room for the longest form: every byte as \xHH (a rune's
  // escape is never longer than four characters per byte), plus the two quotes. A byte's
  // entry is stored whole (four characters) and the pointer advanced by its size, which
  // stays within that room.
  const size_t start = out.size();
  out.resize(start + 4 * text.size() + 2);
  char* const begin = out.data() + start;
  char* p = begin;
  *p++ = '"';
  for (size_t i = 0; i < text.size();) {
    const ByteEscape& e = kByteEscapes[static_cast<uint8_t>(text[i])];
    if (e.size != 0) {
      std::memcpy(p, e.text.data(), 4);
      p += e.size;
      ++i;
      continue;
    }
    // A lead byte: the sequence is shown as it is when valid and printable.
    uint32_t r = 0;
    const size_t n = decodeRune(text, i, r);
    if (n == 0) {
      p = writeHexByte(p, static_cast<uint8_t>(text[i]));
      ++i;
      continue;
    }
    if (isPrintable(r)) {
      std::memcpy(p, text.data() + i, n);
      p += n;
    } else {
      p = writeEscapedRune(p, r);
    }
    i += n;
  }
  *p++ = '"';
  out.resize(start + static_cast<size_t>(p - begin));
}

std::string quoteText(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

std::string escapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7f) {
      appendHexByte(out, b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b >= 0x20 && b < 0x7f) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    uint32_t r = 0;
    const size_t n = b < 0x80 ? 0 : decodeRune(text, i, r);
    if (n == 0 || r < 0xa0) {  // a control byte, a C1 control or a byte of no valid sequence
      const size_t end = i + (n == 0 ? 1 : n);
      for (; i < end; ++i) appendHexByte(out, static_cast<uint8_t>(text[i]));
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace doz::util
