#include "support/nats_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace doz::test {

bool canConnect(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

NatsServer::NatsServer(int port, std::vector<std::string> extra_args)
    : port_(port ? port : freePort()), extra_args_(std::move(extra_args)) {
  url_ = "nats://127.0.0.1:" + std::to_string(port_);
  start();
}

NatsServer::~NatsServer() { stop(); }

bool NatsServer::start() {
  std::vector<std::string> argv = {findProgram("nats-server"), "-a", "127.0.0.1", "-p",
                                   std::to_string(port_)};
  argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
  process_ = std::make_unique<BackgroundProcess>(argv);
  ready_ = waitUntil([&] { return canConnect("127.0.0.1", port_); }, std::chrono::seconds(10));
  return ready_;
}

void NatsServer::stop() {
  if (process_) process_->stop();
  process_.reset();
  ready_ = false;
}

std::string sharedNatsURL() {
  const char* env = std::getenv("DOZ_TEST_NATS_URL");
  if (env && *env) return env;
  static std::once_flag once;
  static NatsServer* server = nullptr;
  std::call_once(once, [] { server = new NatsServer(); });  // lives until exit
  return server->url();
}

}  // namespace doz::test
