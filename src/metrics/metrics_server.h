// The metrics and health endpoint: plain HTTP on one address.
//
//   GET /metrics   200, the text exposition (text/plain; version=0.0.4)
//   GET /healthz   200 "ok" while healthy, else 503 with the reason (see unhealthyReason)
//   anything else  404
// HEAD is answered like GET, without the body.
//
// Thread: one listener thread (libmicrohttpd's, which serves every connection), started by
// start() and stopped and joined by the destructor. Per request it calls `refresh`, reads
// the counters (relaxed atomics), reads the process figures and asks the sink for its
// unavailable reason; none of these waits for a source or the publisher. At most
// kMaxConnections clients are served at once; an idle one is dropped after
// kConnectionTimeoutSeconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/metrics_page.h"
#include "pipeline/metrics.h"
#include "pipeline/sink.h"
#include "util/result.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace doz::metrics {

inline constexpr unsigned kMaxConnections = 16;
inline constexpr unsigned kConnectionTimeoutSeconds = 10;

struct ServerOptions {
  const pipeline::Metrics* metrics = nullptr;  // required; must outlive the server
  const pipeline::Sink* sink = nullptr;  // its unavailableReason() decides health; may be null
  HealthWatch watch{};
  RunInfo info{};
  // Brings the gauges that are read rather than counted (the NATS client's buffered bytes)
  // up to date; called on the listener thread before each answer. May be empty.
  std::function<void()> refresh{};
};

// The host and port of a "HOST:PORT" text: "127.0.0.1:9100", "[::1]:9100", or ":9100" for
// every address. Errors (kind Invalid): "missing port", "invalid port \"<p>\"".
struct HostPort {
  std::string host;  // empty: every address
  uint16_t port = 0;
};
util::Result<HostPort> splitHostPort(std::string_view address);

class MetricsServer {
 public:
  // Listens on `address` (see splitHostPort; a host name is resolved, port 0 takes a free
  // port) and starts serving. Errors:
  //   kind Invalid   "metrics address \"<address>\": <why>" (bad form, unknown host);
  //   kind Io        "listen tcp <ip>:<port>: <call>: <system error text>", e.g.
  //                  "listen tcp 127.0.0.1:9100: bind: address already in use";
  //   kind Internal  "metrics address \"<address>\": cannot start the HTTP listener".
  static util::Result<std::unique_ptr<MetricsServer>> start(std::string_view address,
                                                            ServerOptions options);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The bound port (the chosen one when the address asked for port 0).
  uint16_t port() const { return port_; }

  struct Answer {
    unsigned status = 404;
    std::string content_type;
    std::string body;
  };
  // The answer to one request; what the listener thread sends. Thread-safe.
  Answer answer(std::string_view method, std::string_view path) const;

 private:
  explicit MetricsServer(ServerOptions options) : options_(std::move(options)) {}
  static int handle(void* self, MHD_Connection* connection, const char* url, const char* method);

  const ServerOptions options_;
  uint16_t port_ = 0;
  MHD_Daemon* daemon_ = nullptr;  // owns the listener thread and the listening socket
};

}  // namespace doz::metrics
