// The metrics endpoint's reading of a request head and its path over arbitrary bytes: never
// a crash or a read outside the input; a head that parses lies within the bytes, and its
// method and target are views into them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "metrics_endpoint/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto within = [&](std::string_view part) {
    return part.empty() ||
           (part.data() >= bytes.data() && part.data() + part.size() <= bytes.data() + size);
  };
  if (const auto head = doz::metrics_endpoint::parseRequestHead(bytes)) {
    if (head->size == 0 || head->size > size) std::abort();
    if (head->method.empty() || !within(head->method) || !within(head->target)) std::abort();
    (void)doz::metrics_endpoint::requestPath(head->target);
  }
  (void)doz::metrics_endpoint::requestPath(bytes);
  return 0;
}
