// Request::Unmarshal over arbitrary bytes: it must never crash, and whatever it accepts must
// survive a Marshal/Unmarshal round trip unchanged, with Size() matching the encoding.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "record/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  doz::record::Request r;
  if (!r.Unmarshal(std::span<const uint8_t>(data, size)).isOk()) return 0;
  (void)r.String();
  (void)doz::record::toJSON(r);
  auto encoded = r.Marshal();
  if (!encoded.isOk() || encoded->size() != r.Size()) std::abort();
  doz::record::Request back;
  if (!back.Unmarshal(*encoded).isOk()) std::abort();
  if (!(back == r)) std::abort();
  return 0;
}
