// Counts the messages that reach a NATS subject, for the whole-process benchmarks.
//
//   nats_count URL SUBJECT EXPECTED IDLE_SECONDS
//
// Prints "ready" once subscribed, then, when EXPECTED messages have arrived or none arrived
// for IDLE_SECONDS, the count on one line, and exits 0 (1 when the count is short).
//
// It is the measuring instrument of runs that share two cores with the process measured,
// so it costs as little as it can: it speaks the NATS client protocol itself on one
// socket, reads it in large blocks, counts each MSG by its header line and skips its
// payload by the size the header gives, and keeps nothing. The server writes a fast reader
// large blocks too, so it is spared work as well. URL is nats://ADDRESS:PORT with a
// numeric IPv4 address (the benchmarks run on loopback).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A socket connected to nats://A.B.C.D:PORT, or -1.
int connectTo(std::string_view url) {
  constexpr std::string_view kScheme = "nats://";
  if (url.substr(0, kScheme.size()) == kScheme) url.remove_prefix(kScheme.size());
  const size_t colon = url.rfind(':');
  if (colon == std::string_view::npos) return -1;
  const std::string host(url.substr(0, colon));
  unsigned port = 0;
  const std::string_view digits = url.substr(colon + 1);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc() ||
      port == 0 || port > 65535) {
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int size = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

// The protocol read so far: whole control lines are taken off the front of `pending`; a
// message's payload (and its CRLF) is skipped by count, wherever reads split it.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  uint64_t messages() const { return messages_; }
  bool ponged() const { return pongs_ > 0; }

  // Takes what `data` holds. False on a protocol error or an -ERR from the server.
  bool take(std::string_view data) {
    while (!data.empty()) {
      if (skip_ > 0) {
        const size_t n = std::min<size_t>(skip_, data.size());
        skip_ -= n;
        data.remove_prefix(n);
        continue;
      }
      const size_t lf = data.find('\n');
      if (lf == std::string_view::npos) {
        pending_.append(data);
        if (pending_.size() > (1 << 20)) return fail("control line too long");
        return true;
      }
      std::string_view line;
      if (pending_.empty()) {
        line = data.substr(0, lf + 1);
      } else {
        pending_.append(data.substr(0, lf + 1));
        line = pending_;
      }
      data.remove_prefix(lf + 1);
      const bool ok = control(line);
      pending_.clear();
      if (!ok) return false;
    }
    return true;
  }

 private:
  bool fail(std::string_view why) {
    std::fprintf(stderr, "nats_count: %.*s\n", static_cast<int>(why.size()), why.data());
    return false;
  }

  bool control(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("MSG ")) {
      // MSG <subject> <sid> [reply-to] <size>: the size is the last field.
      const size_t space = line.rfind(' ');
      size_t size = 0;
      const std::string_view digits = line.substr(space + 1);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), size).ec != std::errc()) {
        return fail(line);
      }
      ++messages_;
      skip_ = size + 2;  // the payload and its CRLF
      return true;
    }
    if (line == "PING") return sendAll(fd_, "PONG\r\n");
    if (line == "PONG") {
      ++pongs_;
      return true;
    }
    if (line.starts_with("-ERR")) return fail(line);
    return true;  // INFO, +OK
  }

  const int fd_;
  std::string pending_;  // a control line cut by a read
  size_t skip_ = 0;      // payload bytes still to skip
  uint64_t messages_ = 0;
  uint64_t pongs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL SUBJECT EXPECTED IDLE_SECONDS\n", argv[0]);
    return 2;
  }
  const uint64_t expected = std::strtoull(argv[3], nullptr, 10);
  const int64_t idle_millis = std::atoll(argv[4]) * 1000;
  const int fd = connectTo(argv[1]);
  const std::string hello = std::string("CONNECT {\"verbose\":false,\"pedantic\":false,") +
                            "\"name\":\"nats_count\",\"lang\":\"c++\"}\r\nSUB " + argv[2] +
                            " 1\r\nPING\r\n";
  if (fd < 0 || !sendAll(fd, hello)) {
    std::fprintf(stderr, "nats_count: cannot subscribe to %s on %s\n", argv[2], argv[1]);
    return 1;
  }
  Reader reader(fd);
  std::vector<char> block(1 << 20);
  int64_t last_at = nowMillis();
  bool announced = false;
  bool ok = true;
  while (ok && reader.messages() < expected) {
    const int64_t left = idle_millis - (nowMillis() - last_at);
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd, block.data(), block.size(), 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    const uint64_t before = reader.messages();
    ok = reader.take(std::string_view(block.data(), static_cast<size_t>(n)));
    if (reader.messages() != before) last_at = nowMillis();
    if (!announced && reader.ponged()) {
      // The server answers the PING after it has taken the SUB before it.
      announced = true;
      last_at = nowMillis();
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
  ::close(fd);
  const uint64_t count = reader.messages();
  std::printf("%llu\n", static_cast<unsigned long long>(count));
  std::fflush(stdout);
  return count >= expected ? 0 : 1;
}
