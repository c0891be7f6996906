#include "util/rfc3339.h"

#include <ctime>

namespace doz::util {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 0000-01-01T00:00:00 and from 9999-12-31T23:59:59 to the Unix epoch.
constexpr int64_t kFirstSecond = -62167219200;
constexpr int64_t kLastSecond = 253402300799;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

void putDigits(std::string& out, uint64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

}  // namespace

Result<std::string> formatRFC3339(int64_t unix_seconds, int32_t nanos, int32_t utc_offset_seconds) {
  int64_t carry = floorDiv(nanos, 1000000000);
  int64_t frac = int64_t{nanos} - carry * 1000000000;
  // Far outside the year range: reject before any sum can overflow.
  constexpr int64_t kBound = int64_t{1} << 40;
  if (unix_seconds < -kBound || unix_seconds > kBound) {
    return makeError("time: year outside of range [0,9999]");
  }
  int64_t local = unix_seconds + carry + utc_offset_seconds;
  if (local < kFirstSecond || local > kLastSecond) {
    return makeError("time: year outside of range [0,9999]");
  }
  int64_t days = floorDiv(local, kSecondsPerDay);
  int64_t secs = local - days * kSecondsPerDay;
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);

  std::string out;
  out.reserve(35);
  putDigits(out, static_cast<uint64_t>(year), 4);
  out.push_back('-');
  putDigits(out, month, 2);
  out.push_back('-');
  putDigits(out, day, 2);
  out.push_back('T');
  putDigits(out, static_cast<uint64_t>(secs / 3600), 2);
  out.push_back(':');
  putDigits(out, static_cast<uint64_t>(secs / 60 % 60), 2);
  out.push_back(':');
  putDigits(out, static_cast<uint64_t>(secs % 60), 2);
  if (frac != 0) {
    int digits = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out.push_back('.');
    putDigits(out, static_cast<uint64_t>(frac), digits);
  }
  if (utc_offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // Whole minutes, truncated toward zero; the sign is that of the minutes, so an offset
    // of less than a minute west shows as +00:00.
    int64_t minutes = utc_offset_seconds / 60;
    out.push_back(minutes < 0 ? '-' : '+');
    if (minutes < 0) minutes = -minutes;
    int64_t hours = minutes / 60;
    int width = 2;
    for (int64_t h = hours; h >= 100; h /= 10) ++width;
    putDigits(out, static_cast<uint64_t>(hours), width);
    out.push_back(':');
    putDigits(out, static_cast<uint64_t>(minutes % 60), 2);
  }
  return out;
}

int32_t localUtcOffset(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace doz::util
