// Which extractor reads the payload of a captured segment, decided once when capture
// starts from the setting Protocol.
#pragma once

#include <string_view>

namespace doz::capture {

enum class Protocol {
  Http,   // processHTTP
  Ajp13,  // processAJP13
  Other,  // no extractor: the record keeps its network fields only
};

// "http" and "ajp13" exactly (case matters); every other value, the empty one included, is
// Other.
constexpr Protocol parseProtocol(std::string_view setting) {
  if (setting == "http") return Protocol::Http;
  if (setting == "ajp13") return Protocol::Ajp13;
  return Protocol::Other;
}

}  // namespace doz::capture
