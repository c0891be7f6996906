#include "util/dead_letter_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/process.h"

namespace doz::util {
namespace {

using namespace std::chrono_literals;

// A publish function whose calls the test sees, and which can be held inside a call.
class Peer {
 public:
  DeadLetterQueue::PublishJSON publish() {
    return [this](std::string_view subject, std::string_view json) {
      std::unique_lock lock(mutex_);
      ++entered_;
      released_.wait(lock, [&] { return !hold_; });
      if (failures_ > 0) {
        --failures_;
        return Status(makeError("nats: connection closed", ErrorKind::Unavailable));
      }
      docs_.push_back(std::string(subject) + " " + std::string(json));
      return Status::ok();
    };
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    released_.notify_all();
  }
  void failNext(int n) {
    std::lock_guard lock(mutex_);
    failures_ = n;
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  std::vector<std::string> docs() {
    std::lock_guard lock(mutex_);
    return docs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;  // signalled under mutex_
  bool hold_ = false;                 // guarded by mutex_
  int failures_ = 0;                  // guarded by mutex_
  int entered_ = 0;                   // guarded by mutex_
  std::vector<std::string> docs_;     // guarded by mutex_
};

TEST(DeadLetterQueue, WritesTheCompactJsonForm) {
  EXPECT_EQ(DeadLetterQueue::toJSON("/var/log/a.log", 7, "why \"x\" <here>",
                                    std::string("\xff\x00line", 6)),
            R"({"source":"/var/log/a.log","position":7,"reason":"why \"x\" \u003chere\u003e",)"
            R"("data_base64":"/wBsaW5l"})");
  EXPECT_EQ(DeadLetterQueue::toJSON("eth0", 0, "", ""),
            R"({"source":"eth0","position":0,"reason":"","data_base64":""})");
}

TEST(DeadLetterQueue, PublishesInOrderOnItsSubject) {
  Peer peer;
  DeadLetterQueue q("dead", peer.publish());
  q.offer("a.log", 1, "r1", "one");
  q.offer("a.log", 2, "r2", "two");
  ASSERT_TRUE(q.drain(10s));
  EXPECT_EQ(peer.docs(),
            (std::vector<std::string>{"dead " + DeadLetterQueue::toJSON("a.log", 1, "r1", "one"),
                                      "dead " + DeadLetterQueue::toJSON("a.log", 2, "r2", "two")}));
  EXPECT_EQ(q.sent(), 2u);
  EXPECT_EQ(q.dropped(), 0u);
}

TEST(DeadLetterQueue, FullQueueDropsAndCountsInsteadOfWaiting) {
  struct Case {
    const char* name;
    size_t capacity, max_bytes;
    std::vector<std::string> offered;  // after the one held in publish
    uint64_t dropped;
  } cases[] = {
      {"by count", 2, 1 << 20, {"b", "c", "d"}, 1},
      {"by bytes", 100, 20, {"bbbbbbbb", "cccccccc", "dddddddd"}, 1},
      {"one letter over the byte bound still goes when the queue is empty",
       100,
       4,
       {"bbbbbbbbbbbb", "c"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    peer.hold();
    DeadLetterQueue q("dead", peer.publish(), c.capacity, c.max_bytes);
    q.offer("s", 1, "", "a");
    ASSERT_TRUE(test::waitUntil([&] { return peer.entered() == 1; }));  // taken, held
    for (const std::string& data : c.offered) q.offer("s", 2, "", data);
    EXPECT_EQ(q.dropped(), c.dropped);
    peer.release();
    ASSERT_TRUE(q.drain(10s));
    EXPECT_EQ(q.sent(), 1 + c.offered.size() - c.dropped);
  }
}

TEST(DeadLetterQueue, FailedPublishesAreCountedAndARunOfThemLoggedOnce) {
  test::LogCapture log;
  Peer peer;
  peer.failNext(2);
  DeadLetterQueue q("dead", peer.publish());
  for (int i = 0; i < 3; ++i) q.offer("s", i, "", "x");
  ASSERT_TRUE(q.drain(10s));
  EXPECT_EQ(q.failed(), 2u);
  EXPECT_EQ(q.sent(), 1u);
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "dead letter not published on dead: nats: connection closed\n"});
}

TEST(DeadLetterQueue, DrainTimesOutWhileAPublishHangsAndTheEndStillDelivers) {
  Peer peer;
  peer.hold();
  {
    DeadLetterQueue q("dead", peer.publish());
    q.offer("s", 1, "", "a");
    q.offer("s", 2, "", "b");
    EXPECT_FALSE(q.drain(20ms));
    peer.release();
  }  // the destructor publishes what is still queued
  EXPECT_EQ(peer.docs().size(), 2u);
}

}  // namespace
}  // namespace doz::util
