// Any bytes given to the AJP13 decoder and the extractor: no crash, no read past the end,
// and a decoded Forward Request always lies inside its buffer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/ajp13/ajp13.h"
#include "protocol/ajp13/process_ajp13.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto parsed = doz::ajp13::Parse(bytes);
  if (parsed) {
    auto inside = [&](std::string_view v) {
      return v.empty() || (reinterpret_cast<const uint8_t*>(v.data()) >= data &&
                           reinterpret_cast<const uint8_t*>(v.data()) + v.size() <= data + size);
    };
    // Coded header names come from the decoder's table; values always lie in the buffer.
    for (const auto& header : parsed->headers) {
      if (!inside(header.second)) __builtin_trap();
    }
    if (!inside(parsed->URI) || !inside(parsed->Version) || !inside(parsed->Server))
      __builtin_trap();
  }
  doz::record::Request request;
  (void)doz::ajp13::processAJP13(request, bytes);
  return 0;
}
