// Administration of the JetStream stream the acknowledged sink publishes to: the settings it
// is made with, their check, and making sure the stream exists and takes the subject.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace doz::delivery {

struct JetStreamOptions {
  std::string subject;   // where records are published
  std::string stream;    // the stream that must take the subject
  int64_t replicas = 1;  // of a stream the sink creates
};

// True when the subject filter `filter` (tokens split at '.', '*' standing for one token and
// a final '>' for one or more) takes `subject`.
bool subjectMatches(std::string_view filter, std::string_view subject);

// Whether the stream settings can be used: replicas from 1 to 5 (JetStream's limit). The
// error is one log line.
util::Status checkStreamSettings(const JetStreamOptions& options);

// Makes sure the stream `name` exists and takes `subject`: an existing stream is used as it
// is; a missing one is created for the subject with file storage, `replicas` replicas and a
// duplicate window of five minutes. Errors (kind Unavailable or Invalid), each a complete
// log line: the server has no JetStream; the stream exists but does not take the subject;
// the stream cannot be created (the server's reason).
util::Status ensureStream(natsConnection* conn, const std::string& name, const std::string& subject,
                          int64_t replicas);

}  // namespace doz::delivery
