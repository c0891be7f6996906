// IP addresses: parsing and the one text form used wherever an address becomes text.
//
// Text form: dotted decimal for IPv4; for IPv6 the compressed form of RFC 5952 (lower-case
// hexadecimal, leading zeros of each group dropped, the first longest run of two or more
// zero groups written as "::"); an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as dotted IPv4.
//
// Accepted text (parseAddress):
//   address  = ipv4 / ipv6
//   ipv4     = octet "." octet "." octet "." octet
//   octet    = "0" / %x31-39 0*2DIGIT            ; 0-255, no leading zero
//   ipv6     = the forms of RFC 4291 section 2.2: groups of 1 to 4 hex digits separated by
//              ":", at most one "::" standing for one or more zero groups, optionally
//              ending in an ipv4 in place of the last two groups. No zone ("%eth0"), no
//              brackets, no surrounding blanks.
// All functions are pure and safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace doz::net {

struct Address {
  // IPv4 uses bytes[0..3] (the rest stay zero); IPv6 uses all 16 in network order.
  std::array<uint8_t, 16> bytes{};
  bool is_v4 = false;

  // True for an IPv6 address of the form ::ffff:a.b.c.d.
  bool isV4Mapped() const;
  // The IPv4 form when this is IPv4 or IPv4-mapped IPv6; nullopt otherwise.
  std::optional<Address> unmapped4() const;
  // The text form described above.
  std::string text() const;

  bool operator==(const Address&) const = default;
};

// Parses an IPv4 or IPv6 address in the grammar above; nullopt when `text` is anything else.
std::optional<Address> parseAddress(std::string_view text);

// The text form of raw network-order bytes: 4 bytes as IPv4, 16 as IPv6 (IPv4-mapped shown
// dotted). Any other length gives an empty text.
std::string addressText(std::span<const uint8_t> raw);

// Longest text form: "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" is 39 characters.
inline constexpr size_t kMaxAddressText = 39;
// Writes the text form of `raw` (4 or 16 bytes) into `out` without allocating and returns the
// number of characters written (0 for any other length).
size_t formatAddress(std::span<const uint8_t> raw, std::span<char, kMaxAddressText> out);

}  // namespace doz::net
