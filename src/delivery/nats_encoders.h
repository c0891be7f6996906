// The encoder registry: the names an encoded connection may be made with. "json" is always
// there; "protobuf" once registered. Thread-safe.
#pragma once

#include <string_view>

namespace doz::delivery {

void registerEncoder(std::string_view name);
bool encoderRegistered(std::string_view name);

}  // namespace doz::delivery
