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
// naming the setting and the byte, never the value. Then the subjects records and dead
// letters are published to (NatsQueue, DeadLetterSubject; each only when set) must each be one
// NATS subject: no blank, no empty token (".a", "a..b", "a."), no * or > anywhere. The
// first that is not gives an Invalid error naming the setting, its value quoted
// (util::appendQuoted) and why, such as
//   NatsQueue (-nats-queue) "a b" is not one NATS subject to publish to: it holds a blank
// The reassembly limits must be positive (ReassemblyMaxHead at least 1024) and its
// durations longer than zero, whether or not Reassemble is on; the first that is not gives
// an Invalid error naming the setting and the value, such as
//   ReassemblyMaxFlows (-reassembly-max-flows) must be positive (found 0)
//   ReassemblyMaxHead (-reassembly-max-head) must be at least 1024 (found 512)
//   ReassemblyIdle (-reassembly-idle) must be positive (found -1s)
// Last, a StateFile that is set must be a place a position can be saved: a regular file or
// nothing yet, in a directory that exists and may be written. Reads the file system (no
// file is opened or written); thread-safe.
util::Status validateConfig(const Config& config);

}  // namespace doz::settings
