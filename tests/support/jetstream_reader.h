// Reads JetStream streams back through a real client: their state, every stored message
// with its Nats-Msg-Id, and the set-up tests need (creating and deleting streams).
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace doz::test {

struct StoredMessage {
  std::string id;    // the Nats-Msg-Id header
  std::string data;  // the payload
};

class JetStreamReader {
 public:
  // Connects to `urls` (a comma-separated list); ok() tells whether that worked.
  explicit JetStreamReader(const std::string& urls);
  ~JetStreamReader();
  JetStreamReader(const JetStreamReader&) = delete;
  JetStreamReader& operator=(const JetStreamReader&) = delete;

  bool ok() const { return js_ != nullptr; }
  // Messages in the stream, or -1 when it cannot be asked (no such stream, no leader).
  int64_t messages(const std::string& stream);
  // Polls until the stream holds at least `n` messages or the time-out; returns the last
  // count seen.
  int64_t waitForMessages(const std::string& stream, int64_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Every message of the stream, in stream order; empty when it cannot be read (it tries
  // again for up to 60 s while the stream's cluster settles).
  std::vector<StoredMessage> readAll(const std::string& stream);
  bool addStream(const std::string& stream, const std::string& subject, int replicas = 1);
  bool deleteStream(const std::string& stream);

 private:
  std::vector<StoredMessage> readOnce(const std::string& stream);

  natsConnection* conn_ = nullptr;
  jsCtx* js_ = nullptr;
};

}  // namespace doz::test
