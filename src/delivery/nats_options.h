// What a NATS client connection is opened with: the part the settings choose, and the fixed
// client settings this system relies on (nats.c's defaults match, but they are part of the
// behaviour, so they are set explicitly).
#pragma once

#include <cstdint>
#include <string>

namespace doz::delivery {

struct NatsOptions {
  std::string url;       // one server or a comma-separated list
  std::string user;      // counts only together with the password
  std::string password;  // never shown in an error text
  std::string ca_file;   // trusted CA (PEM); counts only with user and password
  bool trace = false;    // logs each periodic reconnect

  bool operator==(const NatsOptions&) const = default;
};

inline constexpr int kNatsMaxReconnect = 60;
inline constexpr int64_t kNatsReconnectWaitMillis = 2000;
inline constexpr int64_t kNatsConnectTimeoutMillis = 2000;
inline constexpr int64_t kNatsPingIntervalMillis = 2 * 60 * 1000;
inline constexpr int kNatsMaxPingsOut = 2;
inline constexpr int kNatsReconnectBufferBytes = 8 * 1024 * 1024;
// The client writes to the socket when this buffer fills (or its flusher runs), holding the
// connection's lock; a larger buffer means fewer writes and fewer publishers held up.
inline constexpr int kNatsIOBufferBytes = 256 * 1024;

}  // namespace doz::delivery
