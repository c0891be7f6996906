// Wire routines of the Request codec: varint writing and sizing, and the skipping of fields
// the record does not know.
//
//   field  = key value
//   key    = varint                       ; field number << 3 | wire type
//   value  = varint                       ; wire type 0
//          / 8OCTET                       ; wire type 1
//          / varint *OCTET                ; wire type 2, length then bytes
//          / *field end-key               ; wire type 3, group up to the first wire-type-4 key
//          / 4OCTET                       ; wire type 5
//   varint = *9(%x80-FF) %x00-7F          ; little-endian 7-bit groups, at most ten bytes
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/result.h"

namespace doz::record {

// Deepest group nesting skipRequest follows before giving up.
inline constexpr int kMaxGroupDepth = 10000;

// Number of bytes of the varint of `v`: 1 up to 127, one more per further seven bits (at
// most 10).
inline size_t sovRequest(uint64_t v) {
  return static_cast<size_t>((std::bit_width(v | 1) + 6) / 7);
}

// Writes `v` as a varint at buffer[position] and returns the position after it. The caller
// provides sovRequest(v) bytes there.
inline size_t encodeVarintRequest(uint8_t* buffer, size_t position, uint64_t v) {
  while (v >= 0x80) {
    buffer[position++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  buffer[position++] = static_cast<uint8_t>(v);
  return position;
}

// The number of bytes the field starting at data[0] occupies, key included; groups are
// followed to their end key, nested up to kMaxGroupDepth. The result may exceed
// data.size() when the field's declared extent runs past the end of `data` (it saturates
// at UINT64_MAX rather than wrapping); the caller decides whether that is an error.
// Errors: "unexpected EOF" (Incomplete) when the key, a varint or a group is cut off;
// "proto: integer overflow" for a varint longer than ten bytes; "proto: negative length
// found during unmarshaling" for a length with its top bit set; "proto: illegal wireType
// N" for wire types 6 and 7; "proto: Request: groups nested deeper than 10000 levels".
util::Result<uint64_t> skipRequest(std::span<const uint8_t> data);

}  // namespace doz::record
