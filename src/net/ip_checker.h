// The private-network checker: decides whether a client address taken from a forwarded-for
// header belongs to one of the private networks, which never count as the client.
//
// The private networks are exactly, in this order: 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16, fd00::/8. Loopback, link-local, 100.64.0.0/10 and fc00::/8 are not private.
//
// An `IP` is immutable after NewIP(); any number of threads may call IsPrivate at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "net/address.h"

namespace doz::net {

// A network: its address (IPv4 or IPv6) and the length of its prefix in bits.
struct Network {
  Address address;
  int prefix_bits = 0;

  // CIDR containment. An IPv4 network contains IPv4 addresses (IPv4-mapped IPv6 ones taken
  // as IPv4); an IPv6 network contains only IPv6 addresses that are not IPv4-mapped.
  bool contains(const Address& address) const;
};

// Parses "address/prefix" (prefix 0-32 for IPv4, 0-128 for IPv6); host bits are cleared.
std::optional<Network> parseNetwork(std::string_view text);

class IP {
 public:
  // The checker with the four private networks, in table order.
  static IP NewIP();

  // True when one of the private networks contains the address. A text that does not
  // parse as an address (see address.h) is contained in none: false.
  bool IsPrivate(std::string_view address_text) const;
  bool IsPrivate(const Address& address) const;

  const std::vector<Network>& private_networks() const { return private_networks_; }

 private:
  IP() = default;
  std::vector<Network> private_networks_;
};

}  // namespace doz::net
