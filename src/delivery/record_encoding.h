// A record's protobuf encoding for a sink that sends it at once: written into a buffer of
// the calling thread's, or into `large` for a record that does not fit there.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "record/request.h"

namespace doz::delivery {

// The bytes stay valid until the calling thread encodes again or `large` is changed.
std::span<const uint8_t> encodeRecord(const record::Request& request,
                                      std::unique_ptr<uint8_t[]>& large);

}  // namespace doz::delivery
