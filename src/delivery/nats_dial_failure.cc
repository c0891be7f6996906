#include "delivery/nats_dial_failure.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "util/os_error.h"

namespace doz::delivery {
namespace {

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

}  // namespace

ServerAddress parseServer(std::string_view url) {
  ServerAddress hp;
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

DialFailure dialFailure(const ServerAddress& hp, int64_t timeout_millis) {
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
      int n = poll(&pfd, 1, static_cast<int>(timeout_millis));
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
                     std::to_string(timeout_millis / 1000) +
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

}  // namespace doz::delivery
