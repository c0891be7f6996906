// The metrics and health endpoint: plain HTTP/1.x on one address.
//
//   GET /metrics   200, the text exposition (text/plain; version=0.0.4)
//   GET /healthz   200 "ok" while healthy, else 503 with the reason (see unhealthyReason)
//   anything else  404
// HEAD is answered like GET, without the body. A request head that is not HTTP/1.x is
// answered 400, one longer than kMaxRequestHeadBytes 431. A connection carries one request:
// its answer says "Connection: close" and the server closes the connection once it is sent.
//
// Slow or silent clients cannot keep a health check out:
//   - a request's head must arrive whole within kRequestDeadline of the connection's
//     accept, however its bytes trickle in, and its answer must leave within
//     kAnswerDeadline; a connection that misses either is closed;
//   - at most connectionLimit() connections are open at once; at the limit a new connection
//     closes the oldest one still waiting for its request (never one being answered), or is
//     closed itself when every open one is being answered.
//
// Thread: one server thread, started by start() and stopped and joined by the destructor,
// waits on epoll for the listening socket and every connection and answers each request
// itself. Per request it calls `refresh`, reads the counters (relaxed atomics), reads the
// process figures and asks the sink for its unavailable reason; none of these waits for a
// source or the publisher.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "metrics_endpoint/metrics_page.h"
#include "pipeline/metrics.h"
#include "pipeline/sink.h"
#include "util/result.h"

namespace doz::metrics_endpoint {

// Connections open at once, unless the descriptor limit allows fewer (connectionLimitFor).
inline constexpr unsigned kMaxConnections = 1024;
// Descriptors the connections leave to the rest of the process: its log, followed files,
// capture handle, NATS and RPC sockets, and the server's own listening socket and epoll.
inline constexpr unsigned kReservedDescriptors = 256;
inline constexpr std::chrono::milliseconds kRequestDeadline{3000};
inline constexpr std::chrono::milliseconds kAnswerDeadline{10000};
inline constexpr size_t kMaxRequestHeadBytes = 8192;

struct ServerOptions {
  const pipeline::Metrics* metrics = nullptr;  // required; must outlive the server
  const pipeline::Sink* sink = nullptr;  // its unavailableReason() decides health; may be null
  HealthWatch watch{};
  RunInfo info{};
  // Brings the gauges that are read rather than counted (the NATS client's buffered bytes)
  // up to date; called on the server thread before each answer. May be empty.
  std::function<void()> refresh{};
  // The most connections to hold open; fewer when the descriptor limit says so.
  unsigned max_connections = kMaxConnections;
};

// The connections a server may hold open when the process may have `descriptors` files
// open: `wanted`, or fewer so that kReservedDescriptors stay for the rest of the process;
// never fewer than 1.
unsigned connectionLimitFor(uint64_t descriptors, unsigned wanted);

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
  // port) and starts serving. First raises the process's soft limit on open descriptors,
  // when it is lower, toward options.max_connections + kReservedDescriptors (at most to
  // the hard limit; it is never lowered), and sizes connectionLimit() to the limit then in
  // force. Errors:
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
  // The most connections held open at once.
  unsigned connectionLimit() const { return connection_limit_; }

  struct Answer {
    unsigned status = 404;
    std::string content_type;
    std::string body;
  };
  // The answer to one request; what the server thread sends. Thread-safe.
  Answer answer(std::string_view method, std::string_view path) const;

 private:
  explicit MetricsServer(ServerOptions options) : options_(std::move(options)) {}
  // The server thread's body: serves until wake_fd_ becomes readable.
  void serve();

  const ServerOptions options_;
  uint16_t port_ = 0;
  unsigned connection_limit_ = 0;
  // Set by start() before the server thread starts, closed by the destructor after it ends;
  // in between only the server thread uses them.
  int listen_fd_ = -1;  // non-blocking
  int epoll_fd_ = -1;
  int wake_fd_ = -1;     // eventfd: written by the destructor to end the server thread
  std::jthread thread_;  // serve()
};

}  // namespace doz::metrics_endpoint
