// A dual-stack HTTP listener on a free port: answers each request with an empty 200 and
// closes. Its one thread accepts and answers until the object dies.
#pragma once

#include <thread>

namespace doz::test {

class TinyHttpServer {
 public:
  TinyHttpServer();
  ~TinyHttpServer();
  TinyHttpServer(const TinyHttpServer&) = delete;
  TinyHttpServer& operator=(const TinyHttpServer&) = delete;
  int port() const { return port_; }  // 0 when the listener could not be set up

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace doz::test
