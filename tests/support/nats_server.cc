#include "support/nats_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "support/jetstream_reader.h"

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

void NatsServer::stop(int signal) {
  if (process_) process_->stop(signal);
  process_.reset();
  ready_ = false;
}

std::vector<std::string> jetStreamArgs(const std::string& store_dir) {
  return {"-js", "-sd", store_dir};
}

NatsCluster::NatsCluster(const std::string& store_root) {
  std::vector<int> client_ports;
  for (int i = 0; i < kNodes; ++i) {
    client_ports.push_back(freePort());
    cluster_ports_.push_back(freePort());
  }
  for (int i = 0; i < kNodes; ++i) {
    std::string routes;
    for (int j = 0; j < kNodes; ++j) {
      if (j == i) continue;
      if (!routes.empty()) routes += ",";
      routes += "nats://127.0.0.1:";
      routes += std::to_string(cluster_ports_[static_cast<size_t>(j)]);
    }
    const std::string name = "n" + std::to_string(i + 1);
    std::vector<std::string> args = jetStreamArgs(store_root + "/" + name);
    args.insert(args.end(),
                {"--server_name", name, "--cluster_name", "c", "--cluster",
                 "nats://127.0.0.1:" + std::to_string(cluster_ports_[static_cast<size_t>(i)]),
                 "--routes", routes});
    nodes_.push_back(std::make_unique<NatsServer>(client_ports[static_cast<size_t>(i)], args));
  }
}

bool NatsCluster::ready() {
  for (const auto& node : nodes_) {
    if (!node->ready()) return false;
  }
  // A stream on all three nodes can be made once the cluster has a JetStream leader.
  return waitUntil(
      [&] {
        JetStreamReader reader(urls());
        if (!reader.addStream("READY_PROBE", "ready.probe", kNodes)) return false;
        return reader.deleteStream("READY_PROBE");
      },
      std::chrono::seconds(30));
}

std::string NatsCluster::urls() const {
  std::string list;
  for (const auto& node : nodes_) list += (list.empty() ? "" : ",") + node->url();
  return list;
}

int NatsCluster::nodeOfPort(int port) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i]->port() == port) return static_cast<int>(i);
  }
  return -1;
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
