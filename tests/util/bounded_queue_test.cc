#include "util/bounded_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace doz::util {
namespace {

std::vector<int> drain(BoundedQueue<int>& queue) {
  std::vector<int> items;
  while (std::optional<int> item = queue.tryPop()) items.push_back(*item);
  return items;
}

TEST(BoundedQueue, TryPushDropsWhenFullAndKeepsOrder) {
  struct Case {
    const char* name;
    size_t capacity;
    int pushes;
    std::vector<bool> accepted;
    std::vector<int> kept;
  };
  const Case cases[] = {
      {"room for all", 3, 2, {true, true}, {0, 1}},
      {"the third of three fits exactly", 3, 3, {true, true, true}, {0, 1, 2}},
      {"beyond capacity is dropped, the earlier items stay",
       2,
       4,
       {true, true, false, false},
       {0, 1}},
      {"capacity 0 is taken as 1", 0, 2, {true, false}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> queue(c.capacity);
    std::vector<bool> accepted;
    for (int i = 0; i < c.pushes; ++i) accepted.push_back(queue.tryPush(i));
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(queue.size(), c.kept.size());
    EXPECT_EQ(drain(queue), c.kept);
  }
}

TEST(BoundedQueue, PushWaitsForRoomAndLosesNothing) {
  constexpr int kItems = 2000;
  BoundedQueue<int> queue(2);
  std::vector<bool> results;
  std::jthread producer([&] {
    for (int i = 0; i < kItems; ++i) results.push_back(queue.push(i));
  });
  std::vector<int> received;
  size_t most = 0;
  while (received.size() < kItems) {
    most = std::max(most, queue.size());
    if (std::optional<int> item = queue.pop()) received.push_back(*item);
  }
  producer.join();
  EXPECT_LE(most, 2u) << "push never fills the queue beyond its capacity";
  EXPECT_EQ(results, std::vector<bool>(kItems, true));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(received[i], i);
}

TEST(BoundedQueue, CloseFailsPushesAndLetsPopsDrainFirst) {
  BoundedQueue<int> queue(4);
  ASSERT_TRUE(queue.push(1));
  ASSERT_TRUE(queue.tryPush(2));
  queue.close();
  EXPECT_FALSE(queue.push(3));
  EXPECT_FALSE(queue.tryPush(4));
  EXPECT_EQ(queue.pop(), std::optional<int>(1));
  EXPECT_EQ(queue.popFor(std::chrono::hours(1)), std::optional<int>(2));
  EXPECT_EQ(queue.pop(), std::nullopt) << "closed and drained: pop returns at once";
  EXPECT_EQ(queue.popFor(std::chrono::hours(1)), std::nullopt);
  EXPECT_EQ(queue.tryPop(), std::nullopt);
}

TEST(BoundedQueue, CloseWakesAPushWaitingForRoom) {
  BoundedQueue<int> queue(1);
  ASSERT_TRUE(queue.push(1));
  bool pushed = true;
  std::jthread producer([&] { pushed = queue.push(2); });  // full: waits until the close
  queue.close();
  producer.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(drain(queue), std::vector<int>{1});
}

TEST(BoundedQueue, CloseWakesAPopWaitingForAnItem) {
  BoundedQueue<int> queue(1);
  std::optional<int> popped = 7;
  std::jthread consumer([&] { popped = queue.pop(); });  // empty: waits until the close
  queue.close();
  consumer.join();
  EXPECT_EQ(popped, std::nullopt);
}

TEST(BoundedQueue, PopForGivesUpWhenNothingComes) {
  BoundedQueue<int> queue(1);
  EXPECT_EQ(queue.popFor(std::chrono::milliseconds(1)), std::nullopt);
  EXPECT_EQ(queue.popFor(std::chrono::nanoseconds(0)), std::nullopt);
  ASSERT_TRUE(queue.tryPush(5));
  EXPECT_EQ(queue.popFor(std::chrono::nanoseconds(0)), std::optional<int>(5))
      << "an item already there is taken even with no time to wait";
}

TEST(BoundedQueue, PopForTakesAnItemPushedMeanwhile) {
  BoundedQueue<int> queue(1);
  std::optional<int> popped;
  std::jthread consumer([&] { popped = queue.popFor(std::chrono::hours(1)); });
  ASSERT_TRUE(queue.push(9));
  consumer.join();
  EXPECT_EQ(popped, std::optional<int>(9));
}

TEST(BoundedQueue, MoveOnlyItemsPassThrough) {
  BoundedQueue<std::unique_ptr<int>> queue(1);
  ASSERT_TRUE(queue.tryPush(std::make_unique<int>(3)));
  std::optional<std::unique_ptr<int>> item = queue.pop();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(**item, 3);
}

}  // namespace
}  // namespace doz::util
