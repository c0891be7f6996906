#include "delivery/record_encoding.h"

namespace doz::delivery {
namespace {

constexpr size_t kThreadBufferBytes = 8192;
thread_local uint8_t thread_buffer[kThreadBufferBytes];

}  // namespace

std::span<const uint8_t> encodeRecord(const record::Request& request,
                                      std::unique_ptr<uint8_t[]>& large) {
  // MarshalTo sizes the record itself and refuses a buffer that is too short: only then is
  // the size asked for again, for a large enough buffer.
  if (auto written = request.MarshalTo(std::span<uint8_t>(thread_buffer, kThreadBufferBytes))) {
    return {thread_buffer, *written};
  }
  const size_t size = request.Size();
  large = std::make_unique_for_overwrite<uint8_t[]>(size);
  (void)request.MarshalTo(std::span<uint8_t>(large.get(), size));
  return {large.get(), size};
}

}  // namespace doz::delivery
