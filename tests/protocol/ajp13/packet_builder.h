// Builds AJP13 packets for tests, byte by byte as a web server writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace doz::ajp13::test {

class DataBuilder {
 public:
  DataBuilder& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  DataBuilder& u16(uint16_t v) {
    return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v));
  }
  DataBuilder& str(std::optional<std::string_view> s) {
    if (!s) return u16(0xFFFF);
    u16(static_cast<uint16_t>(s->size()));
    bytes.insert(bytes.end(), s->begin(), s->end());
    return u8(0);
  }
  DataBuilder& coded(uint8_t code, std::string_view value) { return u8(0xA0).u8(code).str(value); }
  DataBuilder& named(std::string_view name, std::string_view value) { return str(name).str(value); }
  // Wraps the data in the packet header (magic and length).
  std::vector<uint8_t> packet() const {
    DataBuilder out;
    out.bytes.reserve(bytes.size() + 4);
    out.u8(0x12).u8(0x34).u16(static_cast<uint16_t>(bytes.size()));
    for (uint8_t b : bytes) out.u8(b);
    return out.bytes;
  }
  std::vector<uint8_t> bytes;
};

// The start of a Forward Request up to (not including) the header count.
inline DataBuilder forwardRequest(uint8_t method, std::string_view uri = "/index.jsp",
                                  std::optional<std::string_view> remote_addr = "203.0.113.7") {
  DataBuilder b;
  b.u8(2)
      .u8(method)
      .str("HTTP/1.1")
      .str(uri)
      .str(remote_addr)
      .str(std::nullopt)
      .str("shop.example");
  b.u16(80).u8(0);
  return b;
}

}  // namespace doz::ajp13::test
