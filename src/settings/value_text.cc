// Grammars:
//
//   bool = "1" / "t" / "T" / "TRUE" / "true" / "True" / "0" / "f" / "F" / "FALSE" / "false" /
//   "False" int  = [ "+" / "-" ] ( "0" ( "x" / "X" ) 1*HEXDIG / "0" *ODIGIT / NZDIGIT *DIGIT )
//
// ODIGIT is 0-7; a digit beyond the base (0x1g, 08) is a syntax error; the value must fit
// -2^63 .. 2^63-1.
#include "settings/value_text.h"

#include <cstdint>

#include "util/quoted_text.h"

namespace doz::settings {
namespace {

util::Error numberError(std::string_view function, std::string_view text, std::string_view reason) {
  std::string message = "strconv.";
  message.append(function);
  message += ": parsing ";
  message += util::quoteText(text);
  message += ": ";
  message.append(reason);
  return util::makeError(std::move(message));
}

}  // namespace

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
      d = static_cast<uint64_t>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<uint64_t>(c - 'A') + 10;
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
