// Duration text: parsing and formatting.
//
// Grammar accepted by Duration::parse (bytes, no blanks anywhere):
//
//   duration = [sign] ( "0" / 1*element )
//   sign     = "+" / "-"
//   element  = number unit
//   number   = 1*DIGIT [ "." *DIGIT ] / "." 1*DIGIT
//   unit     = "ns" / "us" / "\xC2\xB5s" / "\xCE\xBCs" / "ms" / "s" / "m" / "h"
//
// The unit is every byte up to the next digit or point, so "1x" fails as an unknown unit
// and "1" as a missing one. The sum must fit a signed 64-bit nanosecond count (the
// negative end one further than the positive end). Fraction digits beyond what 63 bits
// hold are read and ignored.
#include "settings/duration.h"

#include <cstring>
#include <limits>

namespace doz::settings {
namespace {

constexpr uint64_t kTwoTo63 = uint64_t{1} << 63;

// The error texts echo the input byte for byte, unquoted and unescaped: the caller that
// shows them to a person decides how to quote them.
util::Error invalid(std::string_view original) {
  return util::makeError("time: invalid duration " + std::string(original));
}

// Nanoseconds per unit, or 0 for an unknown unit.
uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return Duration::kNanosecond;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return Duration::kMicrosecond;
  if (unit == "ms") return Duration::kMillisecond;
  if (unit == "s") return Duration::kSecond;
  if (unit == "m") return Duration::kMinute;
  if (unit == "h") return Duration::kHour;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the leading digits of `s` (advancing it). False when the value exceeds 2^63.
bool leadingInt(std::string_view& s, uint64_t& value) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kTwoTo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwoTo63) return false;
  }
  value = x;
  s.remove_prefix(i);
  return true;
}

// Reads the leading fraction digits of `s` (advancing it): value/scale is the fraction.
// Digits past the precision that 63 bits hold are skipped.
void leadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  uint64_t x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kTwoTo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwoTo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  value = x;
  s.remove_prefix(i);
}

// Writes the `prec` lowest decimal digits of v as a fraction before `end` (trailing zeros
// and a then-empty point dropped); returns the new start and leaves v / 10^prec in v.
char* formatFraction(char* end, uint64_t& v, int prec) {
  char* w = end;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* formatInt(char* end, uint64_t v) {
  char* w = end;
  if (v == 0) {
    *--w = '0';
    return w;
  }
  while (v > 0) {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

util::Result<Duration> Duration::parse(std::string_view text) {
  const std::string_view original = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{};
  if (s.empty()) return invalid(original);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(original);

    const size_t before = s.size();
    uint64_t whole = 0;
    if (!leadingInt(s, whole)) return invalid(original);
    const bool has_whole = s.size() != before;

    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t after_point = s.size();
      leadingFraction(s, fraction, scale);
      has_fraction = s.size() != after_point;
    }
    if (!has_whole && !has_fraction) return invalid(original);

    size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !isDigit(s[unit_len])) ++unit_len;
    if (unit_len == 0) {
      return util::makeError("time: missing unit in duration " + std::string(original));
    }
    const std::string_view unit_text = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    const uint64_t unit = unitNanos(unit_text);
    if (unit == 0) {
      return util::makeError("time: unknown unit " + std::string(unit_text) + " in duration " +
                             std::string(original));
    }
    if (whole > kTwoTo63 / unit) return invalid(original);
    whole *= unit;
    if (fraction > 0) {
      // A double is exact enough here: fraction * unit / scale is at most 3.6e12.
      whole += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (whole > kTwoTo63) return invalid(original);
    }
    total += whole;  // both at most 2^63: no wrap-around
    if (total > kTwoTo63) return invalid(original);
  }
  if (negative) return Duration{static_cast<int64_t>(0 - total)};
  if (total > kTwoTo63 - 1) return invalid(original);
  return Duration{static_cast<int64_t>(total)};
}

util::Status Duration::UnmarshalText(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) {
    ns = 0;
    return parsed.error();
  }
  ns = parsed->ns;
  return util::Status::ok();
}

std::string Duration::String() const {
  // The longest text is "-2562047h47m16.854775808s" (25 bytes).
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const bool negative = ns < 0;
  uint64_t u = static_cast<uint64_t>(ns);
  if (negative) u = 0 - u;

  if (u < static_cast<uint64_t>(kSecond)) {
    if (u == 0) return "0s";
    int prec = 0;
    *--w = 's';
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      *--w = 'n';
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3;
      *--w = '\xB5';  // the micro sign, U+00B5, in UTF-8
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = formatFraction(w, u, prec);
    w = formatInt(w, u);
  } else {
    *--w = 's';
    w = formatFraction(w, u, 9);
    w = formatInt(w, u % 60);  // u is whole seconds now
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = formatInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = formatInt(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

double Duration::Hours() const {
  const int64_t hours = ns / kHour;
  const int64_t rest = ns % kHour;
  return static_cast<double>(hours) + static_cast<double>(rest) / (60 * 60 * 1e9);
}

double Duration::Minutes() const {
  const int64_t minutes = ns / kMinute;
  const int64_t rest = ns % kMinute;
  return static_cast<double>(minutes) + static_cast<double>(rest) / (60 * 1e9);
}

double Duration::Seconds() const {
  const int64_t seconds = ns / kSecond;
  const int64_t rest = ns % kSecond;
  return static_cast<double>(seconds) + static_cast<double>(rest) / 1e9;
}

Duration Duration::Truncate(Duration m) const {
  if (m.ns <= 0) return *this;
  return Duration{ns - ns % m.ns};
}

Duration Duration::Round(Duration m) const {
  if (m.ns <= 0) return *this;
  // r < half of m, computed without overflow.
  auto lessThanHalf = [](int64_t r, int64_t whole) {
    return static_cast<uint64_t>(r) + static_cast<uint64_t>(r) < static_cast<uint64_t>(whole);
  };
  int64_t r = ns % m.ns;
  if (ns < 0) {
    r = -r;
    if (lessThanHalf(r, m.ns)) return Duration{ns + r};
    // ns - m + r rounds away from zero; below the range it saturates.
    if (ns >= std::numeric_limits<int64_t>::min() + (m.ns - r)) return Duration{ns - m.ns + r};
    return Duration{std::numeric_limits<int64_t>::min()};
  }
  if (lessThanHalf(r, m.ns)) return Duration{ns - r};
  if (ns <= std::numeric_limits<int64_t>::max() - (m.ns - r)) return Duration{ns + m.ns - r};
  return Duration{std::numeric_limits<int64_t>::max()};
}

}  // namespace doz::settings
