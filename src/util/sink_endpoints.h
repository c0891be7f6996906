// The network endpoints (address and port) of the servers the process delivers to: the NATS
// servers, the gRPC target, the log service. A live capture leaves out every TCP segment to
// or from one of them, so the sensor never reads its own deliveries: a NATS client sends its
// user and password in plain text (the CONNECT line) at every connect and reconnect.
//
// An endpoint is added before the first dial to it, because the client sends its credentials
// as soon as the connection is made, before any callback could tell the connection's own
// ports; the server's endpoint is known from the settings. Nothing but the sink's protocol
// is ever spoken to a sink's address and port, so leaving out the whole endpoint loses no
// request.
//
// Endpoints are only added (at most kCapacity; more are ignored). Readers never wait:
// contains() and involves() are a few loads, safe on any thread while others add.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/mutex.h"

namespace doz::util {

class SinkEndpoints {
 public:
  static constexpr size_t kCapacity = 64;

  // Adds `address` (4 or 16 bytes, network order; an IPv4-mapped IPv6 address counts as its
  // IPv4 address) with `port`. False when the address has another size or the table is
  // full; true when added now or already there.
  bool add(std::span<const uint8_t> address, uint16_t port) DOZ_EXCLUDES(mutex_);

  // Adds every address `host` (a name or a numeric address, IPv6 with or without brackets)
  // resolves to, with `port` (a number). Returns how many addresses it resolved to; 0
  // when it resolves to none.
  size_t addHost(std::string_view host, std::string_view port) DOZ_EXCLUDES(mutex_);

  // The same for the host and port of a URL ("[scheme://][user[:pass]@]host[:port][/...]")
  // or a gRPC target ("host:port", "dns:///host:port", "ipv4:addr:port"), with
  // `default_port` when it names none.
  size_t addTarget(std::string_view target, std::string_view default_port) DOZ_EXCLUDES(mutex_);

  // Whether `address` (4 or 16 bytes) with `port` is one of them.
  bool contains(std::span<const uint8_t> address, uint16_t port) const;

  // Whether a segment from src:src_port to dst:dst_port is to or from one of them.
  bool involves(std::span<const uint8_t> src, uint16_t src_port, std::span<const uint8_t> dst,
                uint16_t dst_port) const {
    if (count_.load(std::memory_order_acquire) == 0) return false;
    return contains(dst, dst_port) || contains(src, src_port);
  }

  size_t size() const { return count_.load(std::memory_order_acquire); }

  // Forgets every endpoint. For tests only: no reader may run at the time.
  void clearForTesting() DOZ_EXCLUDES(mutex_);

 private:
  // Written once before it is published by count_, never changed after.
  struct Slot {
    std::array<uint8_t, 16> address{};
    uint8_t size = 0;
    uint16_t port = 0;
  };

  Mutex mutex_;  // serialises writers
  std::array<Slot, kCapacity> slots_{};
  std::atomic<size_t> count_{0};
};

// The process's endpoints, which the live capture reads.
SinkEndpoints& sinkEndpoints();

}  // namespace doz::util
