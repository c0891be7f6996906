#include "metrics_endpoint/metrics_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <iterator>
#include <list>
#include <optional>

#include "metrics_endpoint/request_head.h"
#include "util/log.h"
#include "util/os_error.h"

namespace doz::metrics_endpoint {
namespace {

using Clock = std::chrono::steady_clock;

// Room for a burst of connections (such as a crowd of closed clients coming back at once)
// while the server thread is busy; the kernel caps it at net.core.somaxconn.
constexpr int kListenBacklog = static_cast<int>(kMaxConnections);
// Connections accepted in one round of events before the open ones get their turn.
constexpr int kAcceptsPerRound = 256;
// How long accepting waits when the process has no descriptor left and no waiting
// connection to close for one.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr int kEventsPerRound = 256;
// Bytes of a request body, or of anything else sent after the head, read and dropped before
// closing, so that unread bytes do not make the close a reset that may destroy the answer
// on its way.
constexpr size_t kDrainBytes = 65536;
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
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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

const char* reasonPhrase(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// The current time in the form of an HTTP Date header.
std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

// The bytes that answer one request; without the body for HEAD.
std::string answerText(const MetricsServer::Answer& answer, bool with_body) {
  std::string text =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) +
      "\r\nDate: " + httpDate() +
      "\r\nConnection: close\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (!answer.content_type.empty()) text += "Content-Type: " + answer.content_type + "\r\n";
  text += "Cache-Control: no-store\r\n\r\n";
  if (with_body) text += answer.body;
  return text;
}

// The answer to the bytes a client has sent so far; none while its head is incomplete.
std::optional<std::string> answerFor(const MetricsServer& server, std::string_view received) {
  const util::Result<RequestHead> head = parseRequestHead(received);
  if (head) {
    return answerText(server.answer(head->method, requestPath(head->target)),
                      head->method != "HEAD");
  }
  if (head.kind() != util::ErrorKind::Incomplete) {
    return answerText({400, kTextType, "400 bad request\n"}, true);
  }
  if (received.size() > kMaxRequestHeadBytes) {
    return answerText({431, kTextType, "431 request header fields too large\n"}, true);
  }
  return std::nullopt;
}

// One accepted connection: first waiting for its request head, then sending its answer.
struct Connection {
  Connection(int socket, Clock::time_point until) : fd(socket), deadline(until) {}
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  Clock::time_point deadline;  // closed when still open then
  bool answering = false;
  std::string received;                  // the request so far, while waiting
  std::string answer;                    // the bytes to send, while answering
  size_t sent = 0;                       // of `answer`
  std::list<Connection>::iterator self;  // its place in its list
};

// What epoll_event::data.ptr points at: a Connection, or one of these two marks.
char listener_mark;
char wake_mark;
void* const kListenerTag = &listener_mark;
void* const kWakeTag = &wake_mark;

// The server thread's state. The connections live in two lists, each in deadline order
// since every connection in one list got the same time from the same kind of start: those
// waiting for their request (oldest first, as accepted) and those sending their answer.
// Closed connections wait in a third list until the end of the round of events, so that an
// event of the same round never finds its connection freed.
class ConnectionLoop {
 public:
  ConnectionLoop(const MetricsServer& server, int listen_fd, int epoll_fd, unsigned limit)
      : server_(server), listen_fd_(listen_fd), epoll_fd_(epoll_fd), limit_(limit) {}

  // Serves until an event arrives tagged kWakeTag.
  void run() {
    epoll_event events[kEventsPerRound];
    for (;;) {
      const int n = ::epoll_wait(epoll_fd_, events, kEventsPerRound, timeoutMillis());
      if (n < 0 && errno != EINTR) {
        util::logLine("metrics endpoint stopped: epoll_wait: " + util::errnoText(errno));
        return;
      }
      const Clock::time_point now = Clock::now();
      for (int i = 0; i < n; ++i) {
        void* const tag = events[i].data.ptr;
        if (tag == kWakeTag) return;
        if (tag == kListenerTag) {
          acceptSome(now);
          continue;
        }
        Connection& c = *static_cast<Connection*>(tag);
        if (c.fd < 0) continue;  // closed earlier in this round
        if (c.answering) {
          sendAnswer(c);
        } else {
          receive(c, now);
        }
      }
      expire(Clock::now());
      closed_.clear();
    }
  }

 private:
  size_t open() const { return waiting_.size() + answering_.size(); }

  void acceptSome(Clock::time_point now) {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: one waiting connection makes room, else wait a little.
          if (!waiting_.empty()) {
            close(waiting_.front());
            continue;
          }
          pauseAccepting(now);
        }
        return;
      }
      if (open() >= limit_) {
        if (waiting_.empty()) {
          ::close(fd);
          continue;
        }
        close(waiting_.front());
      }
      Connection& c = waiting_.emplace_back(fd, now + kRequestDeadline);
      c.self = std::prev(waiting_.end());
      if (!watch(c, EPOLL_CTL_ADD, EPOLLIN | EPOLLRDHUP)) close(c);
    }
  }

  // Reads what the client has sent; answers once its head is whole.
  void receive(Connection& c, Clock::time_point now) {
    bool ended = false;
    char buf[4096];
    while (c.received.size() <= kMaxRequestHeadBytes) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.received.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    std::optional<std::string> answer = answerFor(server_, c.received);
    if (!answer) {
      if (ended) close(c);
      return;
    }
    c.received = {};
    c.answer = std::move(*answer);
    c.answering = true;
    c.deadline = now + kAnswerDeadline;
    answering_.splice(answering_.end(), waiting_, c.self);
    sendAnswer(c);
    if (c.fd >= 0 && c.sent < c.answer.size() && !watch(c, EPOLL_CTL_MOD, EPOLLOUT)) close(c);
  }

  // Sends as much of the answer as the socket takes; closes the connection once all of it
  // is sent or the client is gone.
  void sendAnswer(Connection& c) {
    while (c.sent < c.answer.size()) {
      const ssize_t n =
          ::send(c.fd, c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        close(c);
        return;
      }
    }
    ::shutdown(c.fd, SHUT_WR);
    char buf[4096];
    for (size_t drained = 0; drained < kDrainBytes;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
    close(c);
  }

  // Closes every connection whose deadline has passed.
  void expire(Clock::time_point now) {
    while (!waiting_.empty() && waiting_.front().deadline <= now) close(waiting_.front());
    while (!answering_.empty() && answering_.front().deadline <= now) close(answering_.front());
    if (accepting_paused_ && accept_resume_ <= now) {
      accepting_paused_ = !watchListener(EPOLLIN);
    }
  }

  // Milliseconds until the next deadline (rounded up), or -1 when there is none.
  int timeoutMillis() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&next](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (!waiting_.empty()) consider(waiting_.front().deadline);
    if (!answering_.empty()) consider(answering_.front().deadline);
    if (accepting_paused_) consider(accept_resume_);
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
  }

  void pauseAccepting(Clock::time_point now) {
    if (watchListener(0)) {
      accepting_paused_ = true;
      accept_resume_ = now + kAcceptPause;
    }
  }

  bool watchListener(uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = kListenerTag;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev) == 0;
  }

  bool watch(Connection& c, int op, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    return ::epoll_ctl(epoll_fd_, op, c.fd, &ev) == 0;
  }

  // Closes the socket at once; the Connection itself lives on until the end of the round.
  // The socket leaves epoll first: a child process between fork and exec may still hold it.
  void close(Connection& c) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    closed_.splice(closed_.end(), c.answering ? answering_ : waiting_, c.self);
  }

  const MetricsServer& server_;
  const int listen_fd_;
  const int epoll_fd_;
  const size_t limit_;
  std::list<Connection> waiting_;
  std::list<Connection> answering_;
  std::list<Connection> closed_;
  bool accepting_paused_ = false;
  Clock::time_point accept_resume_{};
};

// Raises the soft limit on open descriptors to `wanted`, or as near as the hard limit
// allows, when it is lower; never lowers it. Returns the soft limit then in force.
uint64_t raiseDescriptorLimit(uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kReservedDescriptors;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return limit.rlim_cur;
  const rlim_t raised = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  if (raised <= limit.rlim_cur) return limit.rlim_cur;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = raised;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? raised : before;
}

}  // namespace

unsigned connectionLimitFor(uint64_t descriptors, unsigned wanted) {
  if (descriptors <= kReservedDescriptors) return 1;
  return static_cast<unsigned>(
      std::clamp<uint64_t>(descriptors - kReservedDescriptors, 1, std::max(wanted, 1u)));
}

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
  server->listen_fd_ = *fd;
  const unsigned wanted = server->options_.max_connections;
  server->connection_limit_ =
      connectionLimitFor(raiseDescriptorLimit(uint64_t{wanted} + kReservedDescriptors), wanted);
  server->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  server->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event listener{};
  listener.events = EPOLLIN;
  listener.data.ptr = kListenerTag;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.ptr = kWakeTag;
  if (server->epoll_fd_ < 0 || server->wake_fd_ < 0 ||
      ::epoll_ctl(server->epoll_fd_, EPOLL_CTL_ADD, server->listen_fd_, &listener) != 0 ||
      ::epoll_ctl(server->epoll_fd_, EPOLL_CTL_ADD, server->wake_fd_, &wake) != 0) {
    return util::makeError(quoted + "cannot start the HTTP listener", util::ErrorKind::Internal);
  }
  MetricsServer* self = server.get();
  server->thread_ = std::jthread([self] { self->serve(); });
  return server;
}

MetricsServer::~MetricsServer() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  for (const int fd : {listen_fd_, epoll_fd_, wake_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void MetricsServer::serve() {
  ConnectionLoop(*this, listen_fd_, epoll_fd_, connection_limit_).run();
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

}  // namespace doz::metrics_endpoint
