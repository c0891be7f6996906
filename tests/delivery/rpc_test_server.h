// A real gRPC server of the service VEXProtos on a loopback port, built from vex.proto, for
// the RPC client's tests and benchmark. It keeps the raw bytes of every request it receives.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vex.grpc.pb.h"

namespace doz::test {

class VexServer {
 public:
  enum class Mode {
    AnswerOK,      // replies OK true at once
    AnswerNotOK,   // replies OK false (an empty message) at once
    AnswerBroken,  // replies at once with bytes that are not a vexrpc.RequestResult
    Hold,          // answers only when released (or when the server stops)
  };

  // `keep_bodies` false only counts the calls (for the benchmark).
  explicit VexServer(Mode mode, bool keep_bodies = true);
  ~VexServer();

  // host:port of the listening socket.
  const std::string& address() const { return address_; }
  size_t calls() const;
  std::vector<std::string> bodies() const;
  // Answers every call held so far with OK true.
  void releaseHeld();

 private:
  class Service
      : public vexrpc::VEXProtos::WithRawCallbackMethod_SendRequest<vexrpc::VEXProtos::Service> {
   public:
    explicit Service(VexServer& owner) : owner_(owner) {}
    grpc::ServerUnaryReactor* SendRequest(grpc::CallbackServerContext* context,
                                          const grpc::ByteBuffer* request,
                                          grpc::ByteBuffer* response) override;

   private:
    VexServer& owner_;
  };

  const Mode mode_;
  const bool keep_bodies_;
  Service service_{*this};
  std::unique_ptr<grpc::Server> server_;
  std::string address_;

  mutable std::mutex mutex_;
  size_t calls_ = 0;                             // guarded by mutex_
  std::vector<std::string> bodies_;              // guarded by mutex_
  std::vector<grpc::ServerUnaryReactor*> held_;  // guarded by mutex_
  bool stopping_ = false;                        // guarded by mutex_
};

}  // namespace doz::test
