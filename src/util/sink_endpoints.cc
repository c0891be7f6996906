#include "util/sink_endpoints.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace doz::util {
namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The address as it is compared: an IPv4-mapped IPv6 address as its IPv4 address.
std::span<const uint8_t> comparable(std::span<const uint8_t> address) {
  if (address.size() == 16 && std::memcmp(address.data(), kV4MappedPrefix, 12) == 0) {
    return address.subspan(12);
  }
  return address;
}

}  // namespace

bool SinkEndpoints::add(std::span<const uint8_t> address, uint16_t port) {
  address = comparable(address);
  if (address.size() != 4 && address.size() != 16) return false;
  MutexLock lock(mutex_);
  if (contains(address, port)) return true;
  const size_t n = count_.load(std::memory_order_relaxed);
  if (n == kCapacity) return false;
  Slot& slot = slots_[n];
  slot.address = {};
  std::memcpy(slot.address.data(), address.data(), address.size());
  slot.size = static_cast<uint8_t>(address.size());
  slot.port = port;
  count_.store(n + 1, std::memory_order_release);
  return true;
}

size_t SinkEndpoints::addHost(std::string_view host, std::string_view port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc() || end != port.data() + port.size() || number > 65535) return 0;
  const std::string name(host.empty() ? "localhost" : host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return 0;
  size_t resolved = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      add({reinterpret_cast<const uint8_t*>(&in->sin_addr), 4}, static_cast<uint16_t>(number));
      ++resolved;
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      add({reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16}, static_cast<uint16_t>(number));
      ++resolved;
    }
  }
  freeaddrinfo(found);
  return resolved;
}

size_t SinkEndpoints::addTarget(std::string_view target, std::string_view default_port) {
  for (std::string_view resolver : {"dns:///", "dns:", "ipv4:", "ipv6:"}) {
    if (target.starts_with(resolver)) {
      target.remove_prefix(resolver.size());
      break;
    }
  }
  if (const size_t scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
    target.remove_prefix(scheme_end + 3);
  }
  target = target.substr(0, target.find_first_of("/?#"));
  if (const size_t at = target.rfind('@'); at != std::string_view::npos) {
    target.remove_prefix(at + 1);
  }
  std::string_view host = target;
  std::string_view port = default_port;
  if (target.starts_with('[')) {
    const size_t close = target.find(']');
    if (close == std::string_view::npos) return 0;
    host = target.substr(0, close + 1);
    if (target.substr(close + 1).starts_with(':')) port = target.substr(close + 2);
  } else if (const size_t colon = target.find(':');
             colon != std::string_view::npos &&
             target.find(':', colon + 1) == std::string_view::npos) {
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  return addHost(host, port);
}

bool SinkEndpoints::contains(std::span<const uint8_t> address, uint16_t port) const {
  const size_t n = count_.load(std::memory_order_acquire);
  if (n == 0) return false;
  address = comparable(address);
  for (size_t i = 0; i < n; ++i) {
    const Slot& slot = slots_[i];
    if (slot.port == port && slot.size == address.size() &&
        std::memcmp(slot.address.data(), address.data(), address.size()) == 0) {
      return true;
    }
  }
  return false;
}

void SinkEndpoints::clearForTesting() {
  MutexLock lock(mutex_);
  count_.store(0, std::memory_order_release);
}

SinkEndpoints& sinkEndpoints() {
  static SinkEndpoints* endpoints = new SinkEndpoints;  // never destroyed: readers may outlive main
  return *endpoints;
}

}  // namespace doz::util
