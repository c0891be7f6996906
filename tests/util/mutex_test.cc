#include "util/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <thread>

namespace doz::util {
namespace {

struct Flag {
  Mutex mutex;
  bool set DOZ_GUARDED_BY(mutex) = false;
  std::condition_variable changed;
  std::condition_variable_any changed_any;
};

// Without a deadline, and with one that has passed.
TEST(MutexLock, WaitUntilReadyEndsOnTheConditionOnTheStopOrOnTheDeadline) {
  struct Case {
    const char* name;
    bool set_before;
    bool stop_before;
    bool with_deadline;
    bool expected;
  };
  const Case cases[] = {
      {"ready before the wait", true, false, false, true},
      {"stopped before the wait", false, true, false, false},
      {"ready and stopped: ready wins", true, true, false, true},
      {"ready before the wait, deadline passed", true, false, true, true},
      {"stopped before the wait, deadline passed", false, true, true, false},
      {"neither: the passed deadline ends it", false, false, true, false},
      {"ready and stopped, deadline passed: ready wins", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flag flag;
    std::stop_source stop;
    if (c.stop_before) stop.request_stop();
    {
      MutexLock lock(flag.mutex);
      flag.set = c.set_before;
    }
    MutexLock lock(flag.mutex);
    auto ready = [&]() DOZ_REQUIRES(flag.mutex) { return flag.set; };
    const bool got = c.with_deadline
                         ? lock.waitUntilReady(flag.changed_any, stop.get_token(),
                                               std::chrono::steady_clock::now(), ready)
                         : lock.waitUntilReady(flag.changed_any, stop.get_token(), ready);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(MutexLock, WaitUntilReadySeesAChangeMadeByAnotherThread) {
  Flag flag;
  std::stop_source stop;
  std::jthread setter([&] {
    MutexLock lock(flag.mutex);
    flag.set = true;
    flag.changed_any.notify_all();
  });
  MutexLock lock(flag.mutex);
  EXPECT_TRUE(lock.waitUntilReady(flag.changed_any, stop.get_token(),
                                  [&]() DOZ_REQUIRES(flag.mutex) { return flag.set; }));
}

TEST(MutexLock, WaitReleasesTheMutexUntilNotified) {
  Flag flag;
  std::jthread setter([&] {
    MutexLock lock(flag.mutex);  // only possible while the waiter has released it
    flag.set = true;
    flag.changed.notify_all();
  });
  MutexLock lock(flag.mutex);
  while (!flag.set) lock.wait(flag.changed);
  EXPECT_TRUE(flag.set);
}

TEST(MutexLock, WaitUntilAPassedDeadlineReportsTheTimeout) {
  Flag flag;
  MutexLock lock(flag.mutex);
  EXPECT_FALSE(lock.waitUntil(flag.changed, std::chrono::steady_clock::now()));
}

TEST(MutexLock, WaitUntilReadyWithADeadlineSeesAChangeMadeByAnotherThread) {
  Flag flag;
  std::stop_source stop;
  std::jthread setter([&] {
    MutexLock lock(flag.mutex);
    flag.set = true;
    flag.changed_any.notify_all();
  });
  MutexLock lock(flag.mutex);
  // A deadline far enough away that only the change ends the wait.
  EXPECT_TRUE(lock.waitUntilReady(flag.changed_any, stop.get_token(),
                                  std::chrono::steady_clock::now() + std::chrono::hours(1),
                                  [&]() DOZ_REQUIRES(flag.mutex) { return flag.set; }));
}

TEST(MutexLock, WaitUntilOnAStoppableConditionReleasesTheMutexOrReportsTheTimeout) {
  Flag flag;
  {
    MutexLock lock(flag.mutex);
    EXPECT_FALSE(lock.waitUntil(flag.changed_any, std::chrono::steady_clock::now()));
  }
  std::jthread setter([&] {
    MutexLock lock(flag.mutex);  // only possible while the waiter has released it
    flag.set = true;
    flag.changed_any.notify_all();
  });
  MutexLock lock(flag.mutex);
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  while (!flag.set) lock.waitUntil(flag.changed_any, far);
  EXPECT_TRUE(flag.set);
}

// Whether another thread can take `mutex` now (it lets go at once).
bool lockableFromAnotherThread(Mutex& mutex) {
  bool got = false;
  std::jthread other([&] {
    if (mutex.tryLock()) {
      got = true;
      mutex.unlock();
    }
  });
  other.join();
  return got;
}

TEST(Mutex, TryLockFailsWhileHeldAndSucceedsAfter) {
  Mutex mutex;
  {
    MutexLock lock(mutex);
    EXPECT_FALSE(lockableFromAnotherThread(mutex));
  }
  EXPECT_TRUE(lockableFromAnotherThread(mutex));
}

TEST(MutexLock, UnlockedInItsScopeLetsOthersInAndIsNotReleasedTwice) {
  Mutex mutex;
  {
    MutexLock lock(mutex);
    lock.unlock();
    EXPECT_TRUE(lockableFromAnotherThread(mutex));
    lock.lock();
    EXPECT_FALSE(lockableFromAnotherThread(mutex));
    lock.unlock();
  }  // left released: the destructor must not unlock again
  EXPECT_TRUE(lockableFromAnotherThread(mutex));
}

}  // namespace
}  // namespace doz::util
