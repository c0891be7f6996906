// Why no NATS server could be reached: one more plain dial of a server, whose cause is put
// in the usual words ("dial tcp 127.0.0.1:4222: connect: connection refused") together with
// a line on what to check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace doz::delivery {

struct ServerAddress {
  std::string scheme;  // lower case; empty when the URL names none
  std::string host;
  std::string port;
};

// "[scheme://][user[:pass]@]host[:port][/...]"; the port defaults to 4222.
ServerAddress parseServer(std::string_view url);

struct DialFailure {
  std::string cause;  // "dial tcp 127.0.0.1:4222: connect: connection refused"; empty: none
  std::string hint;   // what to check, when the cause says it
};

// Dials the server once, waiting at most `timeout_millis` for each of its addresses; no
// cause when a dial succeeds, else the cause of the last failed one.
DialFailure dialFailure(const ServerAddress& server, int64_t timeout_millis);

}  // namespace doz::delivery
