// Reads what reached a NATS subject, through a real client connection.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace doz::test {

class NatsSubscriber {
 public:
  // Connects to `url` and subscribes to `subject`; messages are collected in the
  // background. ok() tells whether that worked.
  NatsSubscriber(const std::string& url, const std::string& subject);
  ~NatsSubscriber();
  NatsSubscriber(const NatsSubscriber&) = delete;
  NatsSubscriber& operator=(const NatsSubscriber&) = delete;

  bool ok() const { return sub_ != nullptr; }
  // Waits until at least `n` messages arrived (or the time-out) and returns them all.
  std::vector<std::string> waitFor(size_t n,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::string> messages();
  size_t count();

 private:
  static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
  static void onComplete(void* closure);
  natsConnection* conn_ = nullptr;
  natsSubscription* sub_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> messages_;  // guarded by mutex_
  bool completed_ = false;             // guarded by mutex_
  std::condition_variable completed_cv_;
};

}  // namespace doz::test
