// Refusing settings that no run should start with.
#pragma once

#include "settings/config.h"
#include "util/result.h"

namespace doz::settings {

// Checks the values that reach a request header, a URL or a NATS protocol line as they
// are (AccessWatchKey, LogServiceURL, NatsURL, NatsUser, NatsPassword, NatsQueue,
// NatsStream, DeadLetterSubject, RPCAddress): none may hold a control byte (below 0x20, or
// 0x7f), which would end the header or line early and let the rest pose as another one.
// The first offending setting gives an Invalid error such as
//   AccessWatchKey (-access-watch-key) must not contain control characters (found \x0d)
// naming the setting and the byte, never the value. Pure; thread-safe.
util::Status validateConfig(const Config& config);

}  // namespace doz::settings
