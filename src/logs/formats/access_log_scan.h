// The byte tests, field splitting and number and time readers that the Apache and LTSV
// readers share. Every line's bytes go through these, so the small ones are inline.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "util/trim.h"

namespace doz::logs::scan {

// Byte classes, looked up in one table.
enum ByteClass : uint8_t {
  kPatternSpace = 1,  // the whitespace of the line pattern (\s): space, tab, LF, FF, CR
  kFieldSpace = 2,    // the separators of request texts and of the fields after the request
  kDigit = 4,
  kWord = 8,  // \w: letters, digits and "_"
};
inline constexpr std::array<uint8_t, 256> kByteClasses = [] {
  std::array<uint8_t, 256> classes{};
  for (const char c : {' ', '\t', '\n', '\f', '\r'}) {
    classes[static_cast<uint8_t>(c)] |= kPatternSpace | kFieldSpace;
  }
  classes[static_cast<uint8_t>('\v')] |= kFieldSpace;
  for (int c = '0'; c <= '9'; ++c) classes[c] |= kDigit | kWord;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] |= kWord;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= kWord;
  classes[static_cast<uint8_t>('_')] |= kWord;
  return classes;
}();
inline bool hasClass(char c, ByteClass cls) {
  return (kByteClasses[static_cast<uint8_t>(c)] & cls) != 0;
}

inline bool isPatternSpace(char c) { return hasClass(c, kPatternSpace); }
inline bool isFieldSpace(char c) { return hasClass(c, kFieldSpace); }
inline bool isDigit(char c) { return hasClass(c, kDigit); }
inline bool isWord(char c) { return hasClass(c, kWord); }

// The end of the run of bytes from `p` that are not of class `cls`, a class of blanks (all
// of them bytes up to ' '). Eight bytes at a time are tested for any byte below 0x21: in
// (w - 0x21..21) & ~w & 0x80..80 the lowest set bit marks the first such byte exactly.
inline const char* skipNonBlanks(const char* p, const char* end, ByteClass cls) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  while (true) {
    while (end - p >= 8) {
      uint64_t w = 0;
      std::memcpy(&w, p, 8);
      const uint64_t low = (w - kOnes * 0x21) & ~w & (kOnes * 0x80);
      if (low != 0) {
        p += std::countr_zero(low) / 8;
        break;
      }
      p += 8;
    }
    if (end - p < 8) {
      while (p != end && !hasClass(*p, cls)) ++p;
      return p;
    }
    if (hasClass(*p, cls)) return p;
    ++p;  // a low byte that is not a blank of this class
  }
}

// Splits `text` at runs of field whitespace into at most `max` parts and returns how many
// parts there are, counting no further than max + 1.
inline size_t splitFields(std::string_view text, std::string_view* parts, size_t max) {
  size_t count = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (true) {
    while (p != end && isFieldSpace(*p)) ++p;
    if (p == end) break;
    if (count == max) return max + 1;  // more parts than asked for: no need to count them all
    const char* start = p;
    p = skipNonBlanks(p, end, kFieldSpace);
    parts[count++] = std::string_view(start, static_cast<size_t>(p - start));
  }
  return count;
}

inline constexpr size_t kNoMore = std::string_view::npos;

// A signed decimal integer with an optional sign, as a whole.
inline bool parseSigned(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}
inline bool parseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty() || !isDigit(s[0])) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}
inline bool parseDecimal(std::string_view s, double& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

inline std::string_view trimFieldSpace(std::string_view s) { return util::trimIf(s, isFieldSpace); }

// Where `part`, a view into `line`, starts in it.
inline size_t offsetIn(std::string_view line, std::string_view part) {
  return static_cast<size_t>(part.data() - line.data());
}

// The instant of an access-log time text (parseAccessTime), nullopt when it does not read.
// Lines in a row mostly carry the same second: the last text read and its value are kept
// (one per thread), so that the common case costs one comparison.
std::optional<int64_t> readTime(std::string_view text);

}  // namespace doz::logs::scan
