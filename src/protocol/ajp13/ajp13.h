// Decoder of one AJP13 packet sent by a web server to a servlet container.
//
//   packet          = magic(0x12 0x34) length:u16 data[length]      ; integers big-endian
//   data            = type:u8 ...                                    ; type 2 = Forward Request
//   forward-request = 0x02 method:u8 protocol req_uri remote_addr remote_host server_name
//                     server_port:u16 is_ssl:u8 num_headers:u16 *header attributes... 0xFF
//   string          = len:u16 bytes[len] 0x00 | 0xFF 0xFF            ; 0xFFFF = absent
//   header          = 0xA0 code:u8 value:string                      ; coded name
//                   | name:string value:string                       ; named (0xFFFF is a length
//                   here)
//
// Only the first packet of a buffer is decoded; what follows it is ignored. Only Forward
// Requests are decoded beyond their length and type. Every read is checked against the
// packet's data, and all positions are computed in 64 bits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/address.h"
#include "protocol/ajp13/method.h"
#include "util/result.h"

namespace doz::ajp13 {

// A decoded packet. The texts are views into the buffer given to Parse: the record is valid
// only while that buffer is.
struct AJP13 {
  uint16_t len = 0;
  uint8_t Type = 0;
  HTTPMethod method;
  std::string_view Version;
  std::string_view URI;
  std::optional<net::Address> RemoteAddr;  // none when absent or not an address
  std::string_view RemoteHost;
  std::string_view Server;
  uint16_t Port = 0;
  bool SSL = false;
  bool has_headers = false;  // false unless the packet is a Forward Request
  // In wire order; a later header of the same name replaces an earlier one.
  std::vector<std::pair<std::string_view, std::string_view>> headers;

  uint16_t Length() const { return len; }
  std::string_view Method() const { return method.String(); }
  // The value of the last header named exactly `name` (case matters).
  std::optional<std::string_view> Header(std::string_view name) const;
  // The whole header map (copies); none when the packet is not a Forward Request.
  std::optional<std::map<std::string, std::string>> Headers() const;
};

// The message type of a Forward Request.
constexpr uint8_t kForwardRequest = 2;

// Decodes the first packet of `buffer`. Errors carry the decoder's texts and a kind:
// Incomplete when the buffer ends before the packet does and more bytes could complete it,
// Invalid when no later byte can make it a packet.
//   "The magic signature is not 0x12 0x34 but [65 66]"                  Invalid
//   "The packet is only <n> bytes long, its header needs 4"             Incomplete (Invalid
//                                        when its one byte is already not the magic's)
//   "The payload should be <n> bytes long is actually only <m> bytes long"   Incomplete
//   "The packet carries no data, not even its type"                      Invalid
//   "parseForwardRequest/<Field>: need <n> bytes but have <m>"           Invalid: a field runs
//                                        past the packet's own length
util::Result<AJP13> Parse(std::span<const uint8_t> buffer);

// Fails (Invalid) with "<field>: need <needed> bytes but have <size>" when data is shorter
// than needed.
util::Status checkLength(std::span<const uint8_t> data, uint64_t needed, std::string_view field);

// Decodes the data of a Forward Request (exactly the packet's data bytes) into `packet`.
util::Status parseForwardRequest(std::span<const uint8_t> data, AJP13& packet);

}  // namespace doz::ajp13
