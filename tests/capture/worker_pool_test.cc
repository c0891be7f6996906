#include "capture/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace doz::capture {
namespace {

// Waits (at most a generous bound, never asserting on time) until `done` holds.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(WorkerPool, EveryItemFromManyProducersIsHandledOnceAndFinishDrainsTheQueue) {
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  std::mutex mutex;
  std::vector<int> seen;
  {
    WorkerPool<int> pool(3, 8, [&](int&& item) {
      std::lock_guard lock(mutex);
      seen.push_back(item);
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&pool, p] {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(pool.push(p * kEach + i));
      });
    }
    for (auto& t : producers) t.join();
    pool.finish();
    EXPECT_FALSE(pool.push(-1));  // refused once finishing has begun
  }
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers * kEach));
  for (int i = 0; i < kProducers * kEach; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
}

// The helper takes items only while `backlog` of them wait: with the first worker held on
// item 0, items 1 and 2 stay queued, item 3 makes a backlog of three and the helper takes
// the oldest (1), which leaves two, so it waits again. The first worker, once let go, does
// the rest alone (the pool is finished only then: a finishing pool lets every worker drain).
TEST(WorkerPool, OtherWorkersJoinOnlyWhileTheBacklogWaits) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool let_go = false;
  auto letGo = [&] {
    if (!let_go) release.set_value();
    let_go = true;
  };
  std::mutex mutex;
  std::thread::id first_worker;
  std::set<int> by_helper;
  std::atomic<int> handled{0};
  WorkerPool<int> pool(
      2, 16,
      [&](int&& item) {
        if (item == 0) {
          {
            std::lock_guard lock(mutex);
            first_worker = std::this_thread::get_id();
          }
          released.wait();
        } else {
          std::lock_guard lock(mutex);
          if (std::this_thread::get_id() != first_worker) by_helper.insert(item);
        }
        handled.fetch_add(1);
      },
      3);
  // A failed assertion leaves the test with the first worker still held: let it go, or the
  // pool's end would wait for it for ever.
  struct LetGo {
    decltype(letGo)& let;
    ~LetGo() { let(); }
  } let_go_at_exit{letGo};
  ASSERT_TRUE(pool.push(0));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return first_worker != std::thread::id();
  }));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(pool.push(i));
  ASSERT_TRUE(eventually([&] { return handled.load() >= 1; }));
  letGo();
  ASSERT_TRUE(eventually([&] { return handled.load() == 4; }));
  pool.finish();
  EXPECT_EQ(by_helper, std::set<int>{1});
}

// A producer waiting on a full queue is let go by its release request, and keeps its item
// (a capture reader hands its held segments to the next reader).
TEST(WorkerPool, ReleasedPushKeepsItsItem) {
  std::atomic<bool> taken{false}, go{false};
  WorkerPool<std::vector<int>> pool(1, 1, [&](std::vector<int>&&) {
    taken = true;
    while (!go.load()) std::this_thread::yield();
  });
  // Let go before the pool's end waits for the worker, also after a failed assertion.
  struct LetGo {
    std::atomic<bool>& go;
    ~LetGo() { go = true; }
  } let_go_at_exit{go};
  std::vector<int> first{1}, second{2}, held{3, 4};
  ASSERT_TRUE(pool.push(first));
  ASSERT_TRUE(eventually([&] { return taken.load(); }));  // the worker holds it and waits
  ASSERT_TRUE(pool.push(second));                         // fills the queue
  std::stop_source release;
  std::jthread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.request_stop();
  });
  EXPECT_FALSE(pool.push(held, release.get_token()));
  EXPECT_EQ(held, (std::vector<int>{3, 4}));
  go = true;
  EXPECT_TRUE(pool.push(held)) << "queued once there is room";
}

}  // namespace
}  // namespace doz::capture
