#include "support/nats_subscriber.h"

#include "support/process.h"

namespace doz::test {

NatsSubscriber::NatsSubscriber(const std::string& url, const std::string& subject) {
  if (natsConnection_ConnectTo(&conn_, url.c_str()) != NATS_OK) {
    conn_ = nullptr;
    return;
  }
  if (natsConnection_Subscribe(&sub_, conn_, subject.c_str(), &NatsSubscriber::onMessage, this) !=
      NATS_OK) {
    sub_ = nullptr;
    return;
  }
  natsSubscription_SetPendingLimits(sub_, -1, -1);
  natsSubscription_SetOnCompleteCB(sub_, &NatsSubscriber::onComplete, this);
  // Make sure the server knows of the subscription before the test publishes.
  natsConnection_Flush(conn_);
}

NatsSubscriber::~NatsSubscriber() {
  if (sub_) {
    // Messages may still be arriving (a sensor's reconnect hands over its buffer in a
    // burst). After the unsubscribe, a round trip to the server means the connection's
    // reader has read every message sent before the server took it, so the reader is done
    // with the subscription; then its delivery thread says when it made its last callback.
    if (natsSubscription_Unsubscribe(sub_) == NATS_OK) {
      natsConnection_FlushTimeout(conn_, 10000);
      std::unique_lock lock(mutex_);
      completed_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return completed_; });
    }
    natsSubscription_Destroy(sub_);
  }
  if (conn_) natsConnection_Destroy(conn_);
}

void NatsSubscriber::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* self = static_cast<NatsSubscriber*>(closure);
  std::string data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  std::lock_guard lock(self->mutex_);
  self->messages_.push_back(std::move(data));
}

void NatsSubscriber::onComplete(void* closure) {
  auto* self = static_cast<NatsSubscriber*>(closure);
  std::lock_guard lock(self->mutex_);
  self->completed_ = true;
  self->completed_cv_.notify_all();
}

std::vector<std::string> NatsSubscriber::waitFor(size_t n, std::chrono::milliseconds timeout) {
  waitUntil([&] { return count() >= n; }, timeout);
  return messages();
}

std::vector<std::string> NatsSubscriber::messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}

size_t NatsSubscriber::count() {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

}  // namespace doz::test
