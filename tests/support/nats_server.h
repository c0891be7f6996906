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
  // Stops it with `signal` (SIGKILL: at once, nothing flushed).
  void stop(int signal = 15);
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

// The arguments of a nats-server with JetStream keeping its store in `store_dir` (which
// survives stop() and start()).
std::vector<std::string> jetStreamArgs(const std::string& store_dir);

// Three nats-servers with JetStream forming one cluster on loopback ports ("n1".."n3",
// cluster "c"), each with its own store under `store_root`.
class NatsCluster {
 public:
  static constexpr int kNodes = 3;
  explicit NatsCluster(const std::string& store_root);
  // All three are up and a stream with three replicas can be made (waits up to 30 s).
  bool ready();
  // The client URL list, "nats://127.0.0.1:P1,nats://127.0.0.1:P2,nats://127.0.0.1:P3".
  std::string urls() const;
  NatsServer& node(int i) { return *nodes_[static_cast<size_t>(i)]; }
  // Which node has the client port `port`, or -1.
  int nodeOfPort(int port) const;

 private:
  std::vector<int> cluster_ports_;
  std::vector<std::unique_ptr<NatsServer>> nodes_;
};

// True when a TCP connection to host:port succeeds.
bool canConnect(const std::string& host, int port);

}  // namespace doz::test
