#include "protocol/ajp13/header.h"

#include <array>

namespace doz::ajp13 {
namespace {

constexpr std::array<std::string_view, 15> kCodedHeaders = {
    "",  // 0x00 names no header
    "Accept",     "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization",
    "Connection", "Content-Type",   "Content-Length",  "Cookie",          "Cookie2",
    "Host",       "Pragma",         "Referer",         "User-Agent",
};

}  // namespace

std::optional<std::string_view> codedHeaderName(uint8_t low_byte) {
  if (low_byte == 0 || low_byte >= kCodedHeaders.size()) return std::nullopt;
  return kCodedHeaders[low_byte];
}

}  // namespace doz::ajp13
