#include "net/address.h"

#include <array>
#include <cstring>

namespace doz::net {
namespace {

// Parses exactly four dotted decimal octets filling all of `text` into out[0..3].
bool parseIPv4Fields(std::string_view text, uint8_t* out) {
  int val = 0;
  int digits = 0;
  int pos = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) return false;  // leading zero
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return false;
    } else if (c == '.') {
      if (digits == 0 || i + 1 == text.size() || pos == 3) return false;
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (pos < 3 || digits == 0) return false;
  out[3] = static_cast<uint8_t>(val);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseIPv6(std::string_view s, std::array<uint8_t, 16>& ip) {
  int ellipsis = -1;  // byte index where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;  // "::"
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = hexValue(s[off]);
      if (h < 0) break;
      if (off > 3) return false;  // more than four digits
      acc = (acc << 4) | static_cast<uint32_t>(h);
    }
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      // A trailing IPv4 address in place of the last two groups.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!parseIPv4Fields(s, &ip[i])) return false;
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::memset(&ip[ellipsis], 0, n);
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

bool isV4MappedBytes(const uint8_t* p) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(p, kPrefix, 12) == 0;
}

// Each octet's decimal digits followed by a dot, and their count without the dot.
struct Octet {
  std::array<char, 4> text{};
  uint8_t digits = 0;
};

constexpr auto kOctets = [] {
  std::array<Octet, 256> table{};
  for (size_t v = 0; v < 256; ++v) {
    Octet& o = table[v];
    size_t n = 0;
    if (v >= 100) o.text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) o.text[n++] = static_cast<char>('0' + v / 10 % 10);
    o.text[n++] = static_cast<char>('0' + v % 10);
    o.text[n] = '.';
    o.digits = static_cast<uint8_t>(n);
  }
  return table;
}();

// Writes the dotted form (at most 15 characters) and returns its end. Each octet is stored
// with its dot as four characters; the last one's dot (and at most one more character) lands
// past the end, so `out` needs room for 16.
char* writeIPv4(char* out, const uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    const Octet& o = kOctets[p[i]];
    std::memcpy(out, o.text.data(), 4);
    out += o.digits + 1;
  }
  return out - 1;
}

char* writeIPv6(char* out, const uint8_t* p) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The first longest run of zero groups, if it spans two groups or more.
  int best_start = -1;
  int best_len = 0;
  for (int g = 0; g < 8;) {
    int e = g;
    while (e < 8 && p[2 * e] == 0 && p[2 * e + 1] == 0) ++e;
    if (e - g > best_len) {
      best_start = g;
      best_len = e - g;
    }
    g = e > g ? e : g + 1;
  }
  if (best_len < 2) best_start = -1;
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      *out++ = ':';
      *out++ = ':';
      g += best_len - 1;
      continue;
    }
    if (g > 0 && g != best_start + best_len) *out++ = ':';
    const unsigned v = static_cast<unsigned>(p[2 * g]) << 8 | p[2 * g + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (v >> shift) & 0xf;
      if (nibble || started || shift == 0) {
        *out++ = kHex[nibble];
        started = true;
      }
    }
  }
  return out;
}

}  // namespace

bool Address::isV4Mapped() const { return !is_v4 && isV4MappedBytes(bytes.data()); }

std::optional<Address> Address::unmapped4() const {
  if (is_v4) return *this;
  if (!isV4Mapped()) return std::nullopt;
  Address v4;
  v4.is_v4 = true;
  std::memcpy(v4.bytes.data(), &bytes[12], 4);
  return v4;
}

std::string Address::text() const {
  return addressText(std::span<const uint8_t>(bytes.data(), is_v4 ? 4 : 16));
}

std::optional<Address> parseAddress(std::string_view text) {
  for (const char c : text) {
    if (c == '.') {
      Address a;
      a.is_v4 = true;
      if (!parseIPv4Fields(text, a.bytes.data())) return std::nullopt;
      return a;
    }
    if (c == ':') {
      Address a;
      if (!parseIPv6(text, a.bytes)) return std::nullopt;
      return a;
    }
  }
  return std::nullopt;
}

size_t formatAddress(std::span<const uint8_t> raw, std::span<char, kMaxAddressText> out) {
  char* const begin = out.data();
  char* end = begin;
  if (raw.size() == 4) {
    end = writeIPv4(begin, raw.data());
  } else if (raw.size() == 16) {
    end = isV4MappedBytes(raw.data()) ? writeIPv4(begin, raw.data() + 12)
                                      : writeIPv6(begin, raw.data());
  }
  return static_cast<size_t>(end - begin);
}

std::string addressText(std::span<const uint8_t> raw) {
  std::array<char, kMaxAddressText> buffer;
  const size_t n = formatAddress(raw, buffer);
  return std::string(buffer.data(), n);
}

}  // namespace doz::net
