// The texts of option values: the quoted form that messages show, and the bool and int
// readers of the command line with their error texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace doz::settings {

// `text` between double quotes, escaped so the result is one printable line: `"` and `\`
// get a backslash; \a \b \f \n \r \t \v are written so; other control bytes and DEL as
// \xNN; bytes that are not valid UTF-8 as \xNN; non-printable characters (C1 controls,
// spaces other than U+0020, format characters, private use, surrogates, noncharacters) as
// \uNNNN or \UNNNNNNNN; every other character as it is.
std::string quote(std::string_view text);

// Reads a bool: 1 t T TRUE true True, or 0 f F FALSE false False.
// Error (Invalid): "strconv.ParseBool: parsing <quoted text>: invalid syntax".
util::Result<bool> parseBool(std::string_view text);

// Reads a signed 64-bit integer with an optional + or - sign: decimal; hexadecimal after
// 0x or 0X (digits in either case); octal after a leading 0.
// Errors (Invalid): "strconv.ParseInt: parsing <quoted text>: invalid syntax", and
// "...: value out of range" for a well-formed number beyond the 64-bit range.
util::Result<int64_t> parseInt(std::string_view text);

}  // namespace doz::settings
