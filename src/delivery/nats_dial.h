// Opening a NATS client connection with the options (nats_options.h), and the two pieces of
// the settings it reads: the server list and the trusted CA file.
#pragma once

#include <nats/nats.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/nats_link_events.h"
#include "delivery/nats_options.h"
#include "util/result.h"

namespace doz::delivery {

// The server list split at commas, blanks around each part removed, empty parts dropped.
std::vector<std::string> splitServers(std::string_view url);

// The trusted CA file's contents. Errors: "open <path>: <cause>" / "read <path>: <cause>".
util::Result<std::string> readCAFile(const std::string& path);

// Connects with the options (servers, credentials, CA) and the fixed client settings. On
// failure the error text is the client's; with `explain_failure`, a failure to reach any
// server is explained by the cause of the last failed dial ("dial tcp 127.0.0.1:4222:
// connect: connection refused", "... i/o timeout"), found by trying the servers once more;
// `hint` (when given) then receives a line on what to check ("no NATS server answers at
// 127.0.0.1:4222: check -nats-url, or start nats-server"), or nothing. The password never
// appears in an error text. With `events`, the connection's disconnects, reconnects and
// close are reported to it.
//
// Every server's endpoint, and those of the servers the client learns of, are added to
// util::sinkEndpoints() before the client may dial them, so a live capture never reads the
// client's own traffic (which carries the password in plain text).
util::Result<natsConnection*> openNatsConnection(const NatsOptions& options, bool explain_failure,
                                                 std::shared_ptr<NatsLinkEvents> events = nullptr,
                                                 std::string* hint = nullptr);

}  // namespace doz::delivery
