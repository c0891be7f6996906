#include "net/ip_checker.h"

#include <charconv>

namespace doz::net {
namespace {

constexpr std::string_view kPrivateNetworks[] = {
    "10.0.0.0/8",
    "172.16.0.0/12",
    "192.168.0.0/16",
    "fd00::/8",
};

// Compares the first `bits` bits of a and b.
bool samePrefix(const uint8_t* a, const uint8_t* b, int bits) {
  int i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  if (bits == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - bits));
  return (a[i] & mask) == (b[i] & mask);
}

}  // namespace

bool Network::contains(const Address& candidate) const {
  if (address.is_v4) {
    const std::optional<Address> v4 = candidate.unmapped4();
    return v4 && samePrefix(address.bytes.data(), v4->bytes.data(), prefix_bits);
  }
  if (candidate.is_v4 || candidate.isV4Mapped()) return false;
  return samePrefix(address.bytes.data(), candidate.bytes.data(), prefix_bits);
}

std::optional<Network> parseNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<Address> address = parseAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  const std::string_view digits = text.substr(slash + 1);
  int bits = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  const int max_bits = address->is_v4 ? 32 : 128;
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || bits < 0 ||
      bits > max_bits || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  // A v4-mapped network is kept as the IPv4 network it denotes.
  if (!address->is_v4 && address->isV4Mapped() && bits >= 96) {
    address = address->unmapped4();
    bits -= 96;
  }
  Network network{*address, bits};
  // Clear the host bits.
  const int width = network.address.is_v4 ? 4 : 16;
  for (int i = 0; i < width; ++i) {
    const int keep = bits - 8 * i;
    if (keep >= 8) continue;
    network.address.bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return network;
}

IP IP::NewIP() {
  IP ip;
  ip.private_networks_.reserve(std::size(kPrivateNetworks));
  for (const std::string_view text : kPrivateNetworks) {
    // The table is fixed and valid; parseNetwork cannot fail on it.
    if (std::optional<Network> network = parseNetwork(text)) {
      ip.private_networks_.push_back(*network);
    }
  }
  return ip;
}

bool IP::IsPrivate(const Address& address) const {
  for (const Network& network : private_networks_) {
    if (network.contains(address)) return true;
  }
  return false;
}

bool IP::IsPrivate(std::string_view address_text) const {
  const std::optional<Address> address = parseAddress(address_text);
  return address && IsPrivate(*address);
}

}  // namespace doz::net
