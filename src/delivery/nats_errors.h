// The NATS client's errors in the texts this system logs, with a stable identity.
//
// nats.c reports a status code plus a per-thread detail text; the log shows the client
// error texts operators know ("nats: connection closed", "nats: invalid subject", ...).
// Every fixed error has its own code, so a run of identical errors can be recognised by
// identity; errors whose text carries per-call detail have the code Dynamic and are never
// the same as any other error.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>

namespace doz::delivery {

enum class NatsErrorCode : uint8_t {
  Dynamic,  // built per call with varying detail: never equal to another error
  ConnectionClosed,
  ConnectionDraining,
  InvalidSubject,
  OutboundBufferExceeded,
  MaxPayload,
  Authorization,
  AuthExpired,
  NoServers,
  Timeout,
  StaleConnection,
  SecureConnRequired,
  SecureConnWanted,
  InvalidConnection,
  InvalidArgument,
  NoResponders,
  SlowConsumer,
  NoMemory,
};

struct NatsError {
  NatsErrorCode code = NatsErrorCode::Dynamic;
  std::string text;
  // Which connection produced it (0: none); lets the watchdog tell an error of the
  // current connection from a late one of a connection already replaced.
  uint64_t generation = 0;
};

// True when both are the same fixed error of the client. Dynamic errors are never the same.
bool sameError(const NatsError& a, const NatsError& b);

// Maps a failed nats.c call to its error. Must run on the thread that made the call,
// right after it: the detail text nats.c keeps is per thread. `status` must not be NATS_OK.
NatsError natsErrorFromStatus(natsStatus status);

// The fixed error of a code (its text); Dynamic yields an empty text.
NatsError fixedNatsError(NatsErrorCode code);

}  // namespace doz::delivery
