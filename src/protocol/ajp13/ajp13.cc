#include "protocol/ajp13/ajp13.h"

#include <cstdio>
#include <string>

#include "protocol/ajp13/header.h"

namespace doz::ajp13 {
namespace {

constexpr uint8_t kMagic0 = 0x12;
constexpr uint8_t kMagic1 = 0x34;
constexpr uint64_t kPacketHeaderSize = 4;
constexpr uint16_t kAbsentString = 0xFFFF;

uint16_t readU16(std::span<const uint8_t> data, uint64_t at) {
  return static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
}

std::string_view viewOf(std::span<const uint8_t> data, uint64_t at, uint64_t size) {
  return {reinterpret_cast<const char*>(data.data()) + at, static_cast<size_t>(size)};
}

util::Error format(util::ErrorKind kind, const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return util::makeError(buf, kind);
}

// Reads one string of the Forward Request at p: sets `out` (empty when absent) and advances p.
util::Status readString(std::span<const uint8_t> data, uint64_t& p, std::string_view name,
                        std::string_view& out) {
  if (auto fits = checkLength(data, p + 2, name); !fits) return fits;
  uint16_t length = readU16(data, p);
  if (length == kAbsentString) {
    out = {};
    p += 2;
    return {};
  }
  if (auto fits = checkLength(data, p + length + 3, name); !fits) return fits;
  out = viewOf(data, p + 2, length);
  p += uint64_t{length} + 3;
  return {};
}

}  // namespace

std::optional<std::string_view> AJP13::Header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

std::optional<std::map<std::string, std::string>> AJP13::Headers() const {
  if (!has_headers) return std::nullopt;
  std::map<std::string, std::string> map;
  for (const auto& [name, value] : headers) map[std::string(name)] = std::string(value);
  return map;
}

util::Status checkLength(std::span<const uint8_t> data, uint64_t needed, std::string_view field) {
  if (data.size() >= needed) return {};
  return format(util::ErrorKind::Invalid, "%.*s: need %llu bytes but have %zu",
                static_cast<int>(field.size()), field.data(),
                static_cast<unsigned long long>(needed), data.size());
}

util::Status parseForwardRequest(std::span<const uint8_t> data, AJP13& packet) {
  if (auto fits = checkLength(data, 2, "parseForwardRequest/Method"); !fits) return fits;
  packet.method.code = data[1];
  uint64_t p = 2;
  std::string_view remote_addr;
  if (auto s = readString(data, p, "parseForwardRequest/Version", packet.Version); !s) return s;
  if (auto s = readString(data, p, "parseForwardRequest/URI", packet.URI); !s) return s;
  if (auto s = readString(data, p, "parseForwardRequest/RemoteAddr", remote_addr); !s) return s;
  if (auto s = readString(data, p, "parseForwardRequest/RemoteHost", packet.RemoteHost); !s) {
    return s;
  }
  if (auto s = readString(data, p, "parseForwardRequest/Server", packet.Server); !s) return s;
  packet.RemoteAddr = remote_addr.empty() ? std::nullopt : net::parseAddress(remote_addr);

  if (auto fits = checkLength(data, p + 5, "parseForwardRequest/ServerPort"); !fits) return fits;
  packet.Port = readU16(data, p);
  packet.SSL = data[p + 2] == 1;
  uint16_t count = readU16(data, p + 3);
  p += 5;

  packet.has_headers = true;
  packet.headers.clear();
  packet.headers.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    if (auto fits = checkLength(data, p + 4, "parseForwardRequest/Header"); !fits) return fits;
    if (data[p] == kCodedHeaderMarker) {
      uint16_t value_length = readU16(data, p + 2);
      uint64_t size = uint64_t{value_length} + 5;
      if (auto fits = checkLength(data, p + size, "parseForwardRequest/Header"); !fits) {
        return fits;
      }
      if (auto name = codedHeaderName(data[p + 1])) {
        packet.headers.emplace_back(*name, viewOf(data, p + 4, value_length));
      }
      p += size;
      continue;
    }
    uint16_t name_length = readU16(data, p);
    // The value's length sits after the name and its terminator.
    if (auto fits = checkLength(data, p + name_length + 5, "parseForwardRequest/Header"); !fits) {
      return fits;
    }
    uint16_t value_length = readU16(data, p + name_length + 3);
    uint64_t size = uint64_t{name_length} + value_length + 6;
    if (auto fits = checkLength(data, p + size, "parseForwardRequest/Header"); !fits) return fits;
    packet.headers.emplace_back(viewOf(data, p + 2, name_length),
                                viewOf(data, p + name_length + 5, value_length));
    p += size;
  }
  return {};
}

util::Result<AJP13> Parse(std::span<const uint8_t> buffer) {
  if (buffer.size() >= 2 && (buffer[0] != kMagic0 || buffer[1] != kMagic1)) {
    return format(util::ErrorKind::Invalid, "The magic signature is not 0x12 0x34 but [%u %u]",
                  buffer[0], buffer[1]);
  }
  if (buffer.size() < kPacketHeaderSize) {
    // A lone first byte that is not the magic's can never become a packet.
    const util::ErrorKind kind = !buffer.empty() && buffer[0] != kMagic0
                                     ? util::ErrorKind::Invalid
                                     : util::ErrorKind::Incomplete;
    return format(kind, "The packet is only %zu bytes long, its header needs %llu", buffer.size(),
                  static_cast<unsigned long long>(kPacketHeaderSize));
  }
  uint16_t length = readU16(buffer, 2);
  uint64_t needed = uint64_t{length} + kPacketHeaderSize;
  if (buffer.size() < needed) {
    return format(util::ErrorKind::Incomplete,
                  "The payload should be %llu bytes long is actually only %zu bytes long",
                  static_cast<unsigned long long>(needed), buffer.size());
  }
  if (length == 0) return util::makeError("The packet carries no data, not even its type");
  AJP13 packet;
  packet.len = length;
  packet.Type = buffer[4];
  if (packet.Type == kForwardRequest) {
    if (auto decoded = parseForwardRequest(buffer.subspan(4, length), packet); !decoded) {
      return decoded.error();
    }
  }
  return packet;
}

}  // namespace doz::ajp13
