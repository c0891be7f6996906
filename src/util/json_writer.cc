#include "util/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "util/base64.h"
#include "util/rfc3339.h"

namespace doz::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied as they are: printable ASCII other than " \ < > &.
constexpr bool isPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = isPlain(static_cast<unsigned char>(c));
  }
};
constexpr PlainTable kPlain;

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when some byte of `w` is zero.
constexpr uint64_t hasZeroByte(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// True when all eight bytes of `w` are plain (see isPlain).
constexpr bool allPlain(uint64_t w) {
  const uint64_t high_or_control = (w | ((w - 0x20 * kOnes) & ~w)) & kHighs;
  return (high_or_control | hasZeroByte(w ^ ('"' * kOnes)) | hasZeroByte(w ^ ('\\' * kOnes)) |
          hasZeroByte(w ^ ('<' * kOnes)) | hasZeroByte(w ^ ('>' * kOnes)) |
          hasZeroByte(w ^ ('&' * kOnes))) == 0;
}

// Length of the valid UTF-8 sequence starting at s[i] (i < n), or 0 when the byte at i is
// not the start of one. Accepts exactly the shortest encodings of U+0080..U+10FFFF outside
// the surrogates.
size_t validSequenceLength(const unsigned char* s, size_t i, size_t n) {
  unsigned char c = s[i];
  auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// appendJsonString, preceded by a comma when `comma` is set.
void appendQuoted(std::string& out, bool comma, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // The common case, a short text of plain bytes only, is written with one append.
  size_t i = 0;
  while (n - i >= 8) {
    uint64_t w;
    std::memcpy(&w, s + i, sizeof w);
    if (!allPlain(w)) break;
    i += 8;
  }
  while (i < n && kPlain.plain[s[i]]) ++i;
  constexpr size_t kShort = 253;
  if (i == n && n <= kShort) {
    char buf[kShort + 3];
    size_t len = 0;
    if (comma) buf[len++] = ',';
    buf[len++] = '"';
    std::memcpy(buf + len, s, n);
    len += n;
    buf[len++] = '"';
    out.append(buf, len);
    return;
  }
  out.reserve(out.size() + n + 8);
  if (comma) out.push_back(',');
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  while (i < n) {
    // Skip the run of plain bytes, eight at a time while that many remain.
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s + i, sizeof w);
      if (!allPlain(w)) break;
      i += 8;
    }
    while (i < n && kPlain.plain[s[i]]) ++i;
    if (i == n) break;
    unsigned char c = s[i];
    if (c >= 0x80) {
      size_t len = validSequenceLength(s, i, n);
      if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
        out.append(text.data() + start, i - start);
        out.append(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
      } else if (len == 0) {
        out.append(text.data() + start, i - start);
        out.append("\xEF\xBF\xBD");
        ++i;
        start = i;
      } else {
        i += len;
      }
      continue;
    }
    out.append(text.data() + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {  // other control characters and < > &
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
    start = i;
  }
  out.append(text.data() + start, n - start);
  out.push_back('"');
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) { appendQuoted(out, false, text); }

void appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  char* end = r.ptr;
  // to_chars writes at least two exponent digits; a negative exponent keeps only the
  // digits it needs ("1e-7"), a positive one keeps two ("1e+21").
  if (exponent && end - buf >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
    end[-2] = end[-1];
    --end;
  }
  out.append(buf, end);
}

void JsonWriter::separate() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

void JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
}

void JsonWriter::endObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}

void JsonWriter::endArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void JsonWriter::key(std::string_view k) {
  appendQuoted(out_, need_comma_, k);
  out_.push_back(':');
  need_comma_ = false;
}

void JsonWriter::plainKey(std::string_view k) {
  // Comma, quoted key and colon in one append.
  char buf[64];
  if (k.size() > sizeof buf - 4) {
    separate();
    out_.push_back('"');
    out_.append(k);
    out_.append("\":", 2);
  } else {
    size_t len = 0;
    if (need_comma_) buf[len++] = ',';
    buf[len++] = '"';
    std::memcpy(buf + len, k.data(), k.size());
    len += k.size();
    buf[len++] = '"';
    buf[len++] = ':';
    out_.append(buf, len);
  }
  need_comma_ = false;
}

void JsonWriter::string(std::string_view s) {
  appendQuoted(out_, need_comma_, s);
  need_comma_ = true;
}

void JsonWriter::integer(int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::unsignedInteger(uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(double v) {
  separate();
  appendJsonNumber(out_, v);
}

void JsonWriter::boolean(bool v) {
  separate();
  if (v) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void JsonWriter::null() {
  separate();
  out_.append("null", 4);
}

void JsonWriter::bytes(std::span<const uint8_t> b) {
  separate();
  out_.push_back('"');
  appendBase64(out_, b);
  out_.push_back('"');
}

Status JsonWriter::time(int64_t unix_seconds, int32_t nanos, int32_t utc_offset_seconds) {
  if (nanos < 0 || nanos > 999999999) {  // carried into the seconds: the general path
    auto text = formatRFC3339(unix_seconds, nanos, utc_offset_seconds);
    if (!text) return text.status();
    separate();
    out_.push_back('"');
    out_.append(*text);  // digits, '-', ':', 'T', '.', '+', 'Z' only: nothing to escape
    out_.push_back('"');
    return Status::ok();
  }
  if (!cache_valid_ || unix_seconds != cached_seconds_ || utc_offset_seconds != cached_offset_) {
    // The whole second without a fraction: the date and time (always 19 characters, as
    // the year has four digits) and the zone; a year out of range fails here as well.
    auto text = formatRFC3339(unix_seconds, 0, utc_offset_seconds);
    if (!text) return text.status();
    cached_second_ = std::move(*text);
    cached_seconds_ = unix_seconds;
    cached_offset_ = utc_offset_seconds;
    cache_valid_ = true;
  }
  constexpr size_t kDateTime = 19;  // "YYYY-MM-DDTHH:MM:SS"
  // Comma, quotes, date and time, fraction and zone ("+hh:mm" at most) in one append.
  char buf[2 + kDateTime + 10 + 8 + 1];
  const size_t zone = cached_second_.size() - kDateTime;
  if (zone > 8) {  // not produced by formatRFC3339; kept safe all the same
    auto text = formatRFC3339(unix_seconds, nanos, utc_offset_seconds);
    if (!text) return text.status();
    separate();
    out_.push_back('"');
    out_.append(*text);
    out_.push_back('"');
    return Status::ok();
  }
  size_t len = 0;
  if (need_comma_) buf[len++] = ',';
  need_comma_ = true;
  buf[len++] = '"';
  std::memcpy(buf + len, cached_second_.data(), kDateTime);
  len += kDateTime;
  if (nanos != 0) {  // up to nine digits, trailing zeros dropped
    char* frac = buf + len;
    frac[0] = '.';
    uint32_t v = static_cast<uint32_t>(nanos);
    for (int i = 9; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    size_t digits = 10;
    while (frac[digits - 1] == '0') --digits;
    len += digits;
  }
  std::memcpy(buf + len, cached_second_.data() + kDateTime, zone);
  len += zone;
  buf[len++] = '"';
  out_.append(buf, len);
  return Status::ok();
}

void JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
}

}  // namespace doz::util
