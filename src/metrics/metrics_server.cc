#include "metrics/metrics_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "util/os_error.h"

namespace doz::metrics {
namespace {

constexpr int kListenBacklog = 64;
constexpr char kExpositionType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kTextType[] = "text/plain; charset=utf-8";

std::string addressText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(in4->sin_port));
}

// A socket bound to one of the addresses and listening, or the error of the last attempt.
util::Result<int> listenOn(const addrinfo* addresses) {
  util::Error last = util::makeError("no address", util::ErrorKind::Io);
  for (const addrinfo* ai = addresses; ai != nullptr; ai = ai->ai_next) {
    const std::string where = "listen tcp " + addressText(ai->ai_addr) + ": ";
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = util::makeError(where + "socket: " + util::errnoText(errno), util::ErrorKind::Io);
      continue;
    }
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = util::makeError(where + "bind: " + util::errnoText(errno), util::ErrorKind::Io);
      ::close(fd);
      continue;
    }
    if (::listen(fd, kListenBacklog) != 0) {
      last = util::makeError(where + "listen: " + util::errnoText(errno), util::ErrorKind::Io);
      ::close(fd);
      continue;
    }
    return fd;
  }
  return last;
}

uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

MHD_Result queue(MHD_Connection* connection, const MetricsServer::Answer& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (!answer.content_type.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

util::Result<HostPort> splitHostPort(std::string_view address) {
  HostPort hp;
  std::string_view port;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return util::makeError("missing ']' in address");
    hp.host = std::string(address.substr(1, close - 1));
    std::string_view rest = address.substr(close + 1);
    if (!rest.starts_with(':')) return util::makeError("missing port");
    port = rest.substr(1);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return util::makeError("missing port");
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) {
      return util::makeError("too many colons in address");
    }
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return util::makeError("invalid port \"" + std::string(port) + "\"");
  }
  hp.port = static_cast<uint16_t>(value);
  return hp;
}

util::Result<std::unique_ptr<MetricsServer>> MetricsServer::start(std::string_view address,
                                                                  ServerOptions options) {
  const std::string quoted = "metrics address \"" + std::string(address) + "\": ";
  util::Result<HostPort> hp = splitHostPort(address);
  if (!hp) return util::makeError(quoted + hp.message(), util::ErrorKind::Invalid);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(hp->port);
  const int rc =
      ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    return util::makeError(quoted + "lookup " + hp->host + ": " + gai_strerror(rc),
                           util::ErrorKind::Invalid);
  }
  util::Result<int> fd = listenOn(found);
  ::freeaddrinfo(found);
  if (!fd) return fd.error();

  std::unique_ptr<MetricsServer> server(new MetricsServer(std::move(options)));
  server->port_ = boundPort(*fd);
  // A trampoline, so that the header needs none of libmicrohttpd's types.
  const MHD_AccessHandlerCallback handler = [](void* cls, MHD_Connection* connection,
                                               const char* url, const char* method, const char*,
                                               const char*, size_t*, void**) -> MHD_Result {
    return static_cast<MHD_Result>(handle(cls, connection, url, method));
  };
  server->daemon_ = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, handler, server.get(),
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(*fd), MHD_OPTION_CONNECTION_LIMIT,
      kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, MHD_OPTION_END);
  if (server->daemon_ == nullptr) {
    ::close(*fd);
    return util::makeError(quoted + "cannot start the HTTP listener", util::ErrorKind::Internal);
  }
  return server;
}

MetricsServer::~MetricsServer() {
  // Joins the listener thread and closes the listening socket.
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

int MetricsServer::handle(void* self, MHD_Connection* connection, const char* url,
                          const char* method) {
  const auto* server = static_cast<const MetricsServer*>(self);
  return queue(connection, server->answer(method, url));
}

MetricsServer::Answer MetricsServer::answer(std::string_view method, std::string_view path) const {
  Answer a;
  const bool get = method == "GET" || method == "HEAD";
  if (get && path == "/metrics") {
    if (options_.refresh) options_.refresh();
    a.status = 200;
    a.content_type = kExpositionType;
    a.body = renderMetrics(*options_.metrics, readProcessFigures(), options_.info);
  } else if (get && path == "/healthz") {
    if (options_.refresh) options_.refresh();
    const std::string sink_reason = options_.sink ? options_.sink->unavailableReason() : "";
    const std::string reason = unhealthyReason(*options_.metrics, sink_reason, options_.watch);
    a.status = reason.empty() ? 200 : 503;
    a.content_type = kTextType;
    a.body = (reason.empty() ? std::string("ok") : reason) + "\n";
  } else {
    a.status = 404;
    a.content_type = kTextType;
    a.body = "404 page not found\n";
  }
  return a;
}

}  // namespace doz::metrics
