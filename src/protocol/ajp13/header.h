// AJP13 coded request headers: the byte 0xA0 followed by a code byte names a common header.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace doz::ajp13 {

// First byte of every coded header.
constexpr uint8_t kCodedHeaderMarker = 0xA0;

// The header name of a code's low byte (0x01 "Accept" .. 0x0E "User-Agent"); none for any
// other code.
std::optional<std::string_view> codedHeaderName(uint8_t low_byte);

}  // namespace doz::ajp13
