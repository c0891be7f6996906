// Standard Base64 (RFC 4648 alphabet A-Z a-z 0-9 + /) with = padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace doz::util {

// The Base64 text of `data`, padded with = to a multiple of four characters.
std::string base64Encode(std::span<const uint8_t> data);

// Appends the Base64 text of `data` to `out`.
void appendBase64(std::string& out, std::span<const uint8_t> data);

// Decodes padded standard Base64. Carriage returns and line feeds are ignored anywhere;
// any other character outside the alphabet, a missing or misplaced =, or a length that is
// not a multiple of four fails with Invalid.
Result<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace doz::util
