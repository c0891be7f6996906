// The servers the client learns of from the server it is connected to: added to the sink
// endpoints (util/sink_endpoints.h) before the client may reconnect to one of them, so a
// live capture never reads the client's own traffic.
#pragma once

#include <nats/nats.h>

namespace doz::delivery {

// Adds the servers `conn` has learnt of so far.
void addDiscoveredServers(natsConnection* conn);

// The client's discovered-servers callback; the closure is unused.
void onDiscoveredServers(natsConnection* conn, void* closure);

}  // namespace doz::delivery
