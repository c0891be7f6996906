#include "delivery/nats_discovered_servers.h"

#include <cstdlib>

#include "util/sink_endpoints.h"

namespace doz::delivery {

void addDiscoveredServers(natsConnection* conn) {
  char** servers = nullptr;
  int count = 0;
  if (natsConnection_GetDiscoveredServers(conn, &servers, &count) != NATS_OK) return;
  for (int i = 0; i < count; ++i) {
    util::sinkEndpoints().addTarget(servers[i], "4222");
    free(servers[i]);
  }
  free(servers);
}

void onDiscoveredServers(natsConnection* conn, void*) { addDiscoveredServers(conn); }

}  // namespace doz::delivery
