// The position file's parser over any bytes: nothing may crash, throw or read out of
// bounds; whatever it accepts must format back to text that parses to the same position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logs/position_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = doz::logs::parsePosition(input);
  if (!parsed) return 0;
  auto text = doz::logs::formatPosition(*parsed);
  if (!text) std::abort();
  auto again = doz::logs::parsePosition(*text);
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
