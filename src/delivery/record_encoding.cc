#include "delivery/record_encoding.h"

namespace doz::delivery {
namespace {

constexpr size_t kThreadBufferBytes = 8192;
thread_local uint8_t thread_buffer[kThreadBufferBytes];

}  // namespace

std::span<const uint8_t> encodeRecord(const record::Request& request,
                                      std::unique_ptr<uint8_t[]>& large) {
  const size_t size = request.Size();
  uint8_t* buffer = thread_buffer;
  if (size > kThreadBufferBytes) {
    large = std::make_unique_for_overwrite<uint8_t[]>(size);
    buffer = large.get();
  }
  // The buffer holds `size` bytes, so this cannot fail.
  (void)request.MarshalToSized(std::span<uint8_t>(buffer, size), size);
  return {buffer, size};
}

}  // namespace doz::delivery
