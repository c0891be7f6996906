// AJP13 method codes and their names.
#pragma once

#include <cstdint>
#include <string_view>

namespace doz::ajp13 {

// The method code of a Forward Request. Codes 1 to 27 have names; every other code reads
// "UNKNOWN".
struct HTTPMethod {
  uint8_t code = 0;
  std::string_view String() const;
};

}  // namespace doz::ajp13
