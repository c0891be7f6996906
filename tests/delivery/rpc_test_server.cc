#include "delivery/rpc_test_server.h"

#include <stdexcept>

namespace doz::test {

namespace {

grpc::ByteBuffer replyBytes(bool ok) {
  vexrpc::RequestResult result;
  result.set_ok(ok);
  const std::string bytes = result.SerializeAsString();
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

VexServer::VexServer(Mode mode, bool keep_bodies) : mode_(mode), keep_bodies_(keep_bodies) {
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service_);
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) throw std::runtime_error("cannot start the test gRPC server");
  address_ = "127.0.0.1:" + std::to_string(port);
}

VexServer::~VexServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  releaseHeld();
  server_->Shutdown();
}

size_t VexServer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> VexServer::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

void VexServer::releaseHeld() {
  std::vector<grpc::ServerUnaryReactor*> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  for (grpc::ServerUnaryReactor* reactor : held) reactor->Finish(grpc::Status::OK);
}

grpc::ServerUnaryReactor* VexServer::Service::SendRequest(grpc::CallbackServerContext* context,
                                                          const grpc::ByteBuffer* request,
                                                          grpc::ByteBuffer* response) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  std::string body;
  if (owner_.keep_bodies_) {
    std::vector<grpc::Slice> slices;
    if (request->Dump(&slices).ok()) {
      for (const grpc::Slice& s : slices) body.append(s.begin(), s.end());
    }
  }
  if (owner_.mode_ == Mode::AnswerBroken) {
    // Field 10 as a varint whose bytes stop short.
    static const uint8_t kTruncated[] = {0x50, 0x80};
    grpc::Slice slice(kTruncated, sizeof kTruncated);
    *response = grpc::ByteBuffer(&slice, 1);
  } else {
    *response = replyBytes(owner_.mode_ != Mode::AnswerNotOK);
  }
  {
    std::lock_guard lock(owner_.mutex_);
    ++owner_.calls_;
    if (owner_.keep_bodies_) owner_.bodies_.push_back(std::move(body));
    if (owner_.mode_ == Mode::Hold && !owner_.stopping_) {
      owner_.held_.push_back(reactor);
      return reactor;
    }
  }
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace doz::test
