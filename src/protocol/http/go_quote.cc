#include "protocol/http/go_quote.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace doz::http {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// "\\xHH" for every byte value.
constexpr auto kHexEscapes = [] {
  std::array<std::array<char, 4>, 256> table{};
  for (size_t b = 0; b < 256; ++b) table[b] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
  return table;
}();

// Decodes one UTF-8 sequence at text[i]; returns its length (0 when invalid) and the rune.
size_t decodeRune(std::string_view text, size_t i, uint32_t& rune) {
  const auto b0 = static_cast<uint8_t>(text[i]);
  const size_t left = text.size() - i;
  auto cont = [&](size_t k) { return static_cast<uint8_t>(text[i + k]) & 0xc0u; };
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  if (b0 >= 0xc2 && b0 <= 0xdf && left >= 2 && cont(1) == 0x80) {
    rune = (b0 & 0x1fu) << 6 | (static_cast<uint8_t>(text[i + 1]) & 0x3fu);
    return 2;
  }
  if (b0 >= 0xe0 && b0 <= 0xef && left >= 3 && cont(1) == 0x80 && cont(2) == 0x80) {
    rune = (b0 & 0x0fu) << 12 | (static_cast<uint8_t>(text[i + 1]) & 0x3fu) << 6 |
           (static_cast<uint8_t>(text[i + 2]) & 0x3fu);
    if (rune < 0x800 || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4 && left >= 4 && cont(1) == 0x80 && cont(2) == 0x80 &&
      cont(3) == 0x80) {
    rune = (b0 & 0x07u) << 18 | (static_cast<uint8_t>(text[i + 1]) & 0x3fu) << 12 |
           (static_cast<uint8_t>(text[i + 2]) & 0x3fu) << 6 |
           (static_cast<uint8_t>(text[i + 3]) & 0x3fu);
    if (rune < 0x10000 || rune > 0x10ffff) return 0;
    return 4;
  }
  return 0;
}

// Printable in the Unicode sense (letters, marks, numbers, punctuation, symbols and the
// ASCII blank). Unassigned code points are counted as printable: the distinction only
// changes how an error message shows an odd byte sequence.
bool isPrintable(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  if (r < 0xa1) return false;  // C1 controls and U+00A0
  if (r == 0xad) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61c || r == 0x6dd || r == 0x70f || r == 0x180e || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202f) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xd800 && r <= 0xf8ff) return false;  // surrogates and private use
  if (r >= 0xfdd0 && r <= 0xfdef) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xe0000) return false;  // tags, variation selectors supplement, private use
  return true;
}

// Bytes that stand for themselves inside the quotes: printable ASCII except '"' and '\\'.
constexpr bool isPlainByte(uint8_t b) { return b >= 0x20 && b < 0x7f && b != '"' && b != '\\'; }

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  // Written through a pointer into room for the longest form: every byte as \xHH (a rune's
  // escape is never longer than four characters per byte), plus the two quotes.
  const size_t start = out.size();
  out.resize(start + 4 * text.size() + 2);
  char* const begin = out.data() + start;
  char* p = begin;
  *p++ = '"';
  auto hexByte = [&p](uint8_t b) {
    std::memcpy(p, kHexEscapes[b].data(), 4);
    p += 4;
  };
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (isPlainByte(b)) {
      *p++ = static_cast<char>(b);
      ++i;
      continue;
    }
    // Bytes that cannot start a UTF-8 sequence (most bytes of binary data) need no decoding.
    if (b >= 0x80 && (b < 0xc2 || b > 0xf4)) {
      hexByte(b);
      ++i;
      continue;
    }
    uint32_t r = 0;
    const size_t n = decodeRune(text, i, r);
    if (n == 0) {
      hexByte(b);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      *p++ = '\\';
      *p++ = static_cast<char>(r);
    } else if (isPrintable(r)) {
      std::memcpy(p, text.data() + i, n);
      p += n;
    } else {
      char named = 0;
      switch (r) {
        case '\a':
          named = 'a';
          break;
        case '\b':
          named = 'b';
          break;
        case '\f':
          named = 'f';
          break;
        case '\n':
          named = 'n';
          break;
        case '\r':
          named = 'r';
          break;
        case '\t':
          named = 't';
          break;
        case '\v':
          named = 'v';
          break;
        default:
          break;
      }
      if (named != 0) {
        *p++ = '\\';
        *p++ = named;
      } else if (r < 0x20 || r == 0x7f) {
        hexByte(static_cast<uint8_t>(r));
      } else {
        const int digits = r < 0x10000 ? 4 : 8;
        *p++ = '\\';
        *p++ = digits == 4 ? 'u' : 'U';
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *p++ = kHex[(r >> shift) & 0xf];
      }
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

}  // namespace doz::http
