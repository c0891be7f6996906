#include "util/base64.h"

#include <array>

namespace doz::util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each Base64 digit; -1 for a byte that is none.
constexpr std::array<int, 256> makeDecodeTable() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

void appendBase64(std::string& out, std::span<const uint8_t> data) {
  const size_t n = data.size();
  size_t pos = out.size();
  out.resize(pos + (n + 2) / 3 * 4);
  char* o = out.data() + pos;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

std::string base64Encode(std::span<const uint8_t> data) {
  std::string out;
  appendBase64(out, data);
  return out;
}

Result<std::vector<uint8_t>> base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  int quad[4];
  int have = 0;        // characters collected in quad
  int padding = 0;     // '=' seen in the current group
  bool ended = false;  // a padded group has been completed; nothing may follow
  for (char ch : text) {
    if (ch == '\r' || ch == '\n') continue;
    if (ended) return makeError("illegal base64 data: data after padding");
    if (ch == '=') {
      if (have < 2) return makeError("illegal base64 data: misplaced padding");
      ++padding;
      quad[have++] = 0;
    } else {
      int v = kDecode[static_cast<unsigned char>(ch)];
      if (v < 0) return makeError("illegal base64 data: invalid character");
      if (padding > 0) return makeError("illegal base64 data: misplaced padding");
      quad[have++] = v;
    }
    if (have == 4) {
      uint32_t v = (uint32_t(quad[0]) << 18) | (uint32_t(quad[1]) << 12) |
                   (uint32_t(quad[2]) << 6) | uint32_t(quad[3]);
      out.push_back(static_cast<uint8_t>(v >> 16));
      if (padding < 2) out.push_back(static_cast<uint8_t>(v >> 8));
      if (padding < 1) out.push_back(static_cast<uint8_t>(v));
      ended = padding > 0;
      have = 0;
    }
  }
  if (have != 0) return makeError("illegal base64 data: truncated input");
  return out;
}

}  // namespace doz::util
