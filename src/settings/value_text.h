// The bool and int readers of the command line, with their error texts (values shown as
// util::quoteText gives them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace doz::settings {

// Reads a bool: 1 t T TRUE true True, or 0 f F FALSE false False.
// Error (Invalid): "strconv.ParseBool: parsing <quoted text>: invalid syntax".
util::Result<bool> parseBool(std::string_view text);

// Reads a signed 64-bit integer with an optional + or - sign: decimal; hexadecimal after
// 0x or 0X (digits in either case); octal after a leading 0.
// Errors (Invalid): "strconv.ParseInt: parsing <quoted text>: invalid syntax", and
// "...: value out of range" for a well-formed number beyond the 64-bit range.
util::Result<int64_t> parseInt(std::string_view text);

}  // namespace doz::settings
