// Access-log time shape; the grammar is in access_time.h.
#include "logs/formats/access_time.h"

#include <cstddef>
#include <string>

namespace doz::logs {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

util::Error timeError(std::string_view text, const char* cause) {
  std::string m = "parsing time \"";
  m.append(text);
  m += "\": ";
  m += cause;
  return util::makeError(std::move(m), util::ErrorKind::Invalid);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int monthOf(std::string_view s) {
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int m = 0; m < 12; ++m) {
    if (lower(s[0]) == kMonths[m][0] && lower(s[1]) == kMonths[m][1] &&
        lower(s[2]) == kMonths[m][2]) {
      return m + 1;
    }
  }
  return 0;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

util::Result<AccessTime> parseAccessTime(std::string_view s) {
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, zh = 0, zm = 0;
  size_t p = 0;
  if (!digits(s, 0, 2, day)) return timeError(s, "bad day");
  p = 2;
  if (p >= s.size() || s[p] != '/') return timeError(s, "expected '/' after the day");
  ++p;
  if (p + 3 > s.size()) return timeError(s, "bad month");
  const int month = monthOf(s.substr(p, 3));
  if (month == 0) return timeError(s, "bad month");
  p += 3;
  if (p >= s.size() || s[p] != '/') return timeError(s, "expected '/' after the month");
  ++p;
  if (!digits(s, p, 4, year)) return timeError(s, "bad year");
  p += 4;
  if (p >= s.size() || s[p] != ':') return timeError(s, "expected ':' after the year");
  ++p;
  if (p >= s.size() || !isDigit(s[p])) return timeError(s, "bad hour");
  hour = s[p++] - '0';
  if (p < s.size() && isDigit(s[p])) hour = hour * 10 + (s[p++] - '0');
  if (hour > 23) return timeError(s, "hour out of range");
  if (p >= s.size() || s[p] != ':') return timeError(s, "expected ':' after the hour");
  ++p;
  if (!digits(s, p, 2, minute)) return timeError(s, "bad minute");
  if (minute > 59) return timeError(s, "minute out of range");
  p += 2;
  if (p >= s.size() || s[p] != ':') return timeError(s, "expected ':' after the minute");
  ++p;
  if (!digits(s, p, 2, second)) return timeError(s, "bad second");
  if (second > 59) return timeError(s, "second out of range");
  p += 2;
  if (p >= s.size() || s[p] != ' ') return timeError(s, "expected ' ' before the zone");
  ++p;
  if (p >= s.size() || (s[p] != '+' && s[p] != '-')) return timeError(s, "bad zone");
  const bool west = s[p] == '-';
  ++p;
  if (!digits(s, p, 2, zh) || !digits(s, p + 2, 2, zm)) return timeError(s, "bad zone");
  if (zh > 24 || zm > 59) return timeError(s, "zone offset out of range");
  p += 4;
  if (p != s.size()) return timeError(s, "extra text after the zone");
  if (day < 1 || day > daysIn(year, month)) return timeError(s, "day out of range");

  const int32_t offset = (west ? -1 : 1) * (zh * 3600 + zm * 60);
  const int64_t seconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  // int64 nanoseconds cover 1677-09-21 00:12:43.145224192 to 2262-04-11 23:47:16.854775807.
  constexpr int64_t kMin = INT64_MIN / kNanosPerSecond, kMax = INT64_MAX / kNanosPerSecond;
  if (seconds < kMin || seconds > kMax) return timeError(s, "time out of range");
  return AccessTime{seconds * kNanosPerSecond, offset};
}

}  // namespace doz::logs
