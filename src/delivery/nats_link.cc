#include "delivery/nats_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "util/log.h"
#include "util/mutex.h"
#include "util/os_error.h"
#include "util/quoted_text.h"
#include "util/sink_endpoints.h"
#include "util/trim.h"
#include "util/url_mask.h"

namespace doz::delivery {
namespace {

// The client settings this system relies on; nats.c's defaults match, but they are part of
// the behaviour, so they are set explicitly.
constexpr int kMaxReconnect = 60;
constexpr int64_t kReconnectWaitMillis = 2000;
constexpr int64_t kConnectTimeoutMillis = 2000;
constexpr int64_t kPingIntervalMillis = 2 * 60 * 1000;
constexpr int kMaxPingsOut = 2;
constexpr int kReconnectBufferBytes = 8 * 1024 * 1024;
// The client writes to the socket when this buffer fills (or its flusher runs), holding the
// connection's lock; a larger buffer means fewer writes and fewer publishers held up.
constexpr int kIOBufferBytes = 256 * 1024;

util::Mutex encoders_mutex;
std::set<std::string, std::less<>> encoders DOZ_GUARDED_BY(encoders_mutex){"json"};

// The blanks around a server in the comma-separated list, as C's isspace knows them.
bool isListBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct HostPort {
  std::string scheme;
  std::string host;
  std::string port;
};

// "[scheme://][user[:pass]@]host[:port][/...]"; the port defaults to 4222.
HostPort parseServer(std::string_view url) {
  HostPort hp;
  size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    hp.scheme = std::string(url.substr(0, scheme_end));
    for (char& c : hp.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    url.remove_prefix(scheme_end + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  size_t at = url.rfind('@');
  if (at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') {
    size_t close = url.find(']');
    hp.host =
        std::string(url.substr(1, close == std::string_view::npos ? url.size() - 1 : close - 1));
    if (close != std::string_view::npos && close + 1 < url.size() && url[close + 1] == ':')
      hp.port = std::string(url.substr(close + 2));
  } else {
    size_t colon = url.rfind(':');
    hp.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) hp.port = std::string(url.substr(colon + 1));
  }
  if (hp.port.empty()) hp.port = "4222";
  return hp;
}

std::string addressText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    port = ntohs(in6->sin6_port);
    std::string text = "[";
    text += ip;
    text += "]:";
    text += std::to_string(port);
    return text;
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, ip, sizeof ip);
  port = ntohs(in4->sin_port);
  return std::string(ip) + ":" + std::to_string(port);
}

struct DialFailure {
  std::string cause;  // "dial tcp 127.0.0.1:4222: connect: connection refused"; empty: none
  std::string hint;   // what to check, when the cause says it
};

// Dials the server once; no cause when the dial succeeds, else the cause in the usual form.
DialFailure dialFailure(const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res) != 0 || res == nullptr) {
    return {"dial tcp: lookup " + hp.host + ": no such host",
            "the host " + hp.host + " of -nats-url is not known: check -nats-url"};
  }
  DialFailure failure;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const std::string address = addressText(ai->ai_addr);
    std::string where = "dial tcp " + address + ": ";
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = {where + "socket: " + util::errnoText(errno), ""};
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      int n = poll(&pfd, 1, static_cast<int>(kConnectTimeoutMillis));
      if (n == 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    close(fd);
    if (err == 0) {
      failure = {};
      break;
    }
    if (err == ETIMEDOUT) {
      failure = {where + "i/o timeout",
                 "nothing answers at " + address + " within " +
                     std::to_string(kConnectTimeoutMillis / 1000) +
                     "s: check -nats-url, and that the network lets the connection through"};
    } else if (err == ECONNREFUSED) {
      failure = {
          where + "connect: " + util::errnoText(err),
          "no NATS server answers at " + address + ": check -nats-url, or start nats-server"};
    } else {
      failure = {where + "connect: " + util::errnoText(err), ""};
    }
  }
  freeaddrinfo(res);
  return failure;
}

// The servers the client learnt of from the server it is connected to: added to the sink
// endpoints before the client may reconnect to one of them.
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

// The URL of the server the client is connected to (or was, or tries), its password hidden;
// empty when the client cannot say.
std::string connectedURL(natsConnection* conn) {
  char url[512] = "";
  if (natsConnection_GetConnectedUrl(conn, url, sizeof url) != NATS_OK) return {};
  return util::maskURL(url);
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};

util::Error clientError(natsStatus status) {
  return util::makeError(natsErrorFromStatus(status).text, util::ErrorKind::Unavailable);
}

// The closure of one connection's callbacks: a share of the events object. The client calls
// the closed callback exactly once for a connection that was made, last of its callbacks,
// and none for a connect that failed; the share is released there.
using EventsShare = std::shared_ptr<NatsLinkEvents>;

void onDisconnected(natsConnection* conn, void* closure) {
  (*static_cast<EventsShare*>(closure))->disconnected(conn);
}
void onReconnected(natsConnection* conn, void* closure) {
  (*static_cast<EventsShare*>(closure))->reconnected(conn);
}
void onClosed(natsConnection* conn, void* closure) {
  auto* share = static_cast<EventsShare*>(closure);
  (*share)->closed(conn);
  delete share;
}

}  // namespace

// The payload bytes the client has taken for publishing on `conn` (0 when it cannot say).
uint64_t outBytes(natsConnection* conn) {
  natsStatistics* stats = nullptr;
  if (natsStatistics_Create(&stats) != NATS_OK) return 0;
  uint64_t in_msgs = 0, in_bytes = 0, out_msgs = 0, out_bytes = 0, reconnects = 0;
  if (natsConnection_GetStats(conn, stats) != NATS_OK ||
      natsStatistics_GetCounts(stats, &in_msgs, &in_bytes, &out_msgs, &out_bytes, &reconnects) !=
          NATS_OK) {
    out_bytes = 0;
  }
  natsStatistics_Destroy(stats);
  return out_bytes;
}

void NatsLinkEvents::adopt(natsConnection* conn) {
  util::MutexLock lock(mutex_);
  current_ = conn;
  out_bytes_at_loss_.reset();
  lost_at_ = 0;
  url_ = connectedURL(conn);
  if (metrics_ != nullptr) {
    const bool up = natsConnection_Status(conn) == NATS_CONN_STATUS_CONNECTED;
    metrics_->nats_connected.set(up ? 1 : 0);
  }
}

void NatsLinkEvents::detach() {
  util::MutexLock lock(mutex_);
  metrics_ = nullptr;
  current_ = nullptr;
}

void NatsLinkEvents::disconnected(natsConnection* conn) {
  // The lock is held to the end, log line included: once detach() returns, no callback is
  // still at work (the process may be on its way out, its logger with it).
  util::MutexLock lock(mutex_);
  if (metrics_ == nullptr || conn != current_) return;
  metrics_->nats_connected.set(0);
  out_bytes_at_loss_ = outBytes(conn);
  lost_at_ = steadyNanos();
  // A connection closed on purpose (the periodic reconnect, the stop) is not lost.
  if (natsConnection_IsClosed(conn)) return;
  util::logf(
      "lost the NATS connection%s%s: reconnecting, records are buffered meanwhile (up to "
      "%d MiB)",
      url_.empty() ? "" : " to ", url_.c_str(), kReconnectBufferBytes / (1024 * 1024));
}

void NatsLinkEvents::reconnected(natsConnection* conn) {
  util::MutexLock lock(mutex_);  // to the end, as in disconnected()
  if (metrics_ == nullptr || conn != current_) return;
  metrics_->nats_connected.set(1);
  metrics_->nats_reconnects.add();
  uint64_t buffered = 0;
  if (out_bytes_at_loss_) {
    const uint64_t now = outBytes(conn);
    buffered = now > *out_bytes_at_loss_ ? now - *out_bytes_at_loss_ : 0;
  }
  out_bytes_at_loss_.reset();
  const int64_t outage = lost_at_ > 0 ? steadyNanos() - lost_at_ : 0;
  lost_at_ = 0;
  url_ = connectedURL(conn);
  addDiscoveredServers(conn);
  util::logf("reconnected to NATS%s%s after %.1fs: %" PRIu64 " bytes of records buffered meanwhile",
             url_.empty() ? "" : " at ", url_.c_str(), static_cast<double>(outage) / 1e9, buffered);
}

int64_t NatsLinkEvents::bytesSinceDisconnect(natsConnection* conn) {
  util::MutexLock lock(mutex_);
  if (conn != current_ || !out_bytes_at_loss_) return 0;
  const uint64_t now = outBytes(conn);
  return now > *out_bytes_at_loss_ ? static_cast<int64_t>(now - *out_bytes_at_loss_) : 0;
}

void NatsLinkEvents::closed(natsConnection* conn) {
  util::MutexLock lock(mutex_);
  if (metrics_ != nullptr && conn == current_) metrics_->nats_connected.set(0);
}

void registerEncoder(std::string_view name) {
  util::MutexLock lock(encoders_mutex);
  encoders.emplace(name);
}

util::Result<std::shared_ptr<const EncodedConn>> newEncodedConn(
    std::shared_ptr<const NatsLink> link, std::string_view encoder) {
  if (!link || link->closed())
    return util::makeError(fixedNatsError(NatsErrorCode::ConnectionClosed).text,
                           util::ErrorKind::Unavailable);
  {
    util::MutexLock lock(encoders_mutex);
    if (encoders.find(encoder) == encoders.end())
      return util::makeError("no encoder registered for '" + std::string(encoder) + "'",
                             util::ErrorKind::Internal);
  }
  return std::make_shared<const EncodedConn>(EncodedConn{std::string(encoder), std::move(link)});
}

std::vector<std::string> splitServers(std::string_view url) {
  std::vector<std::string> servers;
  while (true) {
    size_t comma = url.find(',');
    std::string_view part = util::trimIf(url.substr(0, comma), isListBlank);
    if (!part.empty()) servers.emplace_back(part);
    if (comma == std::string_view::npos) break;
    url.remove_prefix(comma + 1);
  }
  return servers;
}

util::Result<std::string> readCAFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return util::pathError("open", path, errno, util::ErrorKind::NotFound);
  std::string content;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return util::pathError("read", path, err);
  return content;
}

util::Result<natsConnection*> openNatsConnection(const settings::Config& config,
                                                 bool explain_failure,
                                                 std::shared_ptr<NatsLinkEvents> events,
                                                 std::string* hint) {
  if (hint != nullptr) hint->clear();
  natsOptions* raw = nullptr;
  if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK) return clientError(s);
  std::unique_ptr<natsOptions, OptionsDeleter> opts(raw);

  std::vector<std::string> servers = splitServers(config.NatsURL);
  std::vector<const char*> server_ptrs;
  bool tls_scheme = false;
  for (const std::string& s : servers) {
    server_ptrs.push_back(s.c_str());
    if (parseServer(s).scheme == "tls") tls_scheme = true;
  }

  natsStatus s =
      natsOptions_SetServers(opts.get(), server_ptrs.data(), static_cast<int>(server_ptrs.size()));
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts.get(), true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts.get(), kMaxReconnect);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts.get(), kReconnectWaitMillis);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts.get(), kConnectTimeoutMillis);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts.get(), kPingIntervalMillis);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts.get(), kMaxPingsOut);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts.get(), kReconnectBufferBytes);
  if (s == NATS_OK) s = natsOptions_SetIOBufSize(opts.get(), kIOBufferBytes);
  if (s == NATS_OK) s = natsOptions_SetVerbose(opts.get(), false);
  if (s == NATS_OK) s = natsOptions_SetPedantic(opts.get(), false);
  if (s != NATS_OK) return clientError(s);

  const bool credentials = !config.NatsUser.empty() && !config.NatsPassword.empty();
  if (credentials) {
    s = natsOptions_SetUserInfo(opts.get(), config.NatsUser.c_str(), config.NatsPassword.c_str());
    if (s != NATS_OK) return clientError(s);
  }
  // The CA counts only together with user and password; otherwise it is not even read.
  // TLS 1.2 is the lowest version: nats.c offers no setting for it, and the OpenSSL 3 it
  // uses refuses older versions at its default security level.
  if (credentials && !config.NatsCA.empty()) {
    util::Result<std::string> pem = readCAFile(config.NatsCA);
    if (!pem)
      return util::makeError("nats: error loading or parsing rootCA file: " + pem.message(),
                             pem.kind());
    s = natsOptions_SetSecure(opts.get(), true);
    if (s == NATS_OK &&
        (pem->empty() || natsOptions_SetCATrustedCertificates(opts.get(), pem->c_str()) != NATS_OK))
      return util::makeError(
          "nats: failed to parse root certificate from " + util::quoteText(config.NatsCA),
          util::ErrorKind::Invalid);
  } else if (tls_scheme) {
    s = natsOptions_SetSecure(opts.get(), true);
  }
  if (s != NATS_OK) return clientError(s);

  // The servers' endpoints are left out of a live capture before the first dial: the client
  // sends the user and password as soon as a connection is made (and at every reconnect).
  for (const std::string& server : servers) util::sinkEndpoints().addTarget(server, "4222");
  s = natsOptions_SetDiscoveredServersCB(opts.get(), onDiscoveredServers, nullptr);
  if (s != NATS_OK) return clientError(s);

  std::unique_ptr<EventsShare> share;
  if (events) {
    share = std::make_unique<EventsShare>(std::move(events));
    s = natsOptions_SetDisconnectedCB(opts.get(), onDisconnected, share.get());
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts.get(), onReconnected, share.get());
    if (s == NATS_OK) s = natsOptions_SetClosedCB(opts.get(), onClosed, share.get());
    if (s != NATS_OK) return clientError(s);
  }

  natsConnection* conn = nullptr;
  s = natsConnection_Connect(&conn, opts.get());
  if (s == NATS_OK) {
    (void)share.release();  // released by onClosed
    addDiscoveredServers(conn);
    return conn;
  }

  NatsError error = natsErrorFromStatus(s);
  if (error.code == NatsErrorCode::NoServers && explain_failure) {
    DialFailure last;
    for (const std::string& server : servers) {
      DialFailure failure = dialFailure(parseServer(server));
      if (!failure.cause.empty()) last = std::move(failure);
    }
    if (!last.cause.empty()) error.text = std::move(last.cause);
    if (hint != nullptr) *hint = std::move(last.hint);
  }
  // The client's texts carry no credentials; make sure a password can never leak.
  if (!config.NatsPassword.empty()) {
    for (size_t at; (at = error.text.find(config.NatsPassword)) != std::string::npos;)
      error.text.replace(at, config.NatsPassword.size(), "********");
  }
  return util::makeError(std::move(error.text), util::ErrorKind::Unavailable);
}

}  // namespace doz::delivery
