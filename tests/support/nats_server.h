// A real nats-server for tests.
//
// `sharedNatsURL()` is the server the test command started (environment variable
// DOZ_TEST_NATS_URL); when that is unset, one server is started for this test process.
// Tests that stop or restart the server start their own NatsServer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace doz::test {

class NatsServer {
 public:
  // Starts nats-server on a free loopback port (or `port` when not 0) with extra args.
  explicit NatsServer(int port = 0, std::vector<std::string> extra_args = {});
  ~NatsServer();
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  bool ready() const { return ready_; }
  // The server process (to pause it with SIGSTOP), or -1 when stopped.
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  void stop();
  // Starts it again on the same port.
  bool start();

 private:
  int port_;
  std::vector<std::string> extra_args_;
  std::string url_;
  bool ready_ = false;
  std::unique_ptr<BackgroundProcess> process_;
};

std::string sharedNatsURL();

// True when a TCP connection to host:port succeeds.
bool canConnect(const std::string& host, int port);

}  // namespace doz::test
