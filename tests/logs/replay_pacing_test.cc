#include "logs/replay_pacing.h"

#include <gtest/gtest.h>

#include <limits>
#include <stop_token>
#include <thread>

namespace doz::logs {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStart = 1'765'000'000 * kSecond;  // the replay's start on the real clock
constexpr int64_t kNoon = 1'700'000'000 * kSecond;   // the first line's logged time

TEST(ReplayPacing, KeepsTheLoggedSpacingFromTheFirstLine) {
  util::ManualClock clock(kStart);
  ReplayPacing pacing(clock, {});
  EXPECT_EQ(pacing.waitUntilDue(kNoon), kStart);
  EXPECT_EQ(clock.totalSlept(), 0);
  EXPECT_EQ(pacing.waitUntilDue(kNoon + 5 * kSecond), kStart + 5 * kSecond);
  EXPECT_EQ(clock.totalSlept(), 5 * kSecond);
  EXPECT_EQ(pacing.waitUntilDue(kNoon + 5 * kSecond), kStart + 5 * kSecond);
  EXPECT_EQ(clock.totalSlept(), 5 * kSecond);
}

TEST(ReplayPacing, TimeLostElsewhereIsNotWaitedAgainNorMadeUp) {
  util::ManualClock clock(kStart);
  ReplayPacing pacing(clock, {});
  pacing.waitUntilDue(kNoon);
  clock.advance(3 * kSecond);  // publishing took 3 s
  EXPECT_EQ(pacing.waitUntilDue(kNoon + 5 * kSecond), kStart + 5 * kSecond);
  EXPECT_EQ(clock.totalSlept(), 2 * kSecond);
  clock.advance(10 * kSecond);  // far behind: lines go out at once
  EXPECT_EQ(pacing.waitUntilDue(kNoon + 6 * kSecond), kStart + 6 * kSecond);
  EXPECT_EQ(clock.totalSlept(), 2 * kSecond);
}

TEST(ReplayPacing, LineBackInTimeGoesOutAtOnceWithAPastTime) {
  util::ManualClock clock(kStart);
  ReplayPacing pacing(clock, {});
  pacing.waitUntilDue(kNoon);
  EXPECT_EQ(pacing.waitUntilDue(kNoon - 60 * kSecond), kStart - 60 * kSecond);
  EXPECT_EQ(clock.totalSlept(), 0);
}

TEST(ReplayPacing, ZeroOffsetCountsAsUnsetAndIsTakenAgain) {
  util::ManualClock clock(kNoon);
  ReplayPacing pacing(clock, {});
  EXPECT_EQ(pacing.waitUntilDue(kNoon), kNoon);  // offset comes out as zero
  EXPECT_EQ(pacing.offsetNanos(), 0);
  clock.advance(kSecond);
  EXPECT_EQ(pacing.waitUntilDue(kNoon + 10 * kSecond), kNoon + kSecond);
  EXPECT_EQ(clock.totalSlept(), 0);
}

TEST(ReplayPacing, ExtremeTimesSaturateInsteadOfOverflowing) {
  util::ManualClock clock(kStart);
  ReplayPacing pacing(clock, {});
  pacing.waitUntilDue(std::numeric_limits<int64_t>::min() + 1);
  EXPECT_EQ(pacing.waitUntilDue(std::numeric_limits<int64_t>::max()),
            std::numeric_limits<int64_t>::max());
}

// A replay's next line may be hours away; a stop must end that wait on the real clock.
TEST(ReplayPacing, StopEndsAnHoursLongWaitOnTheRealClock) {
  std::stop_source stop;
  ReplayPacing pacing(util::realClock(), stop.get_token());
  pacing.waitUntilDue(kStart);
  std::jthread stopper([&] { stop.request_stop(); });
  const int64_t due = pacing.waitUntilDue(kStart + 10LL * 3600 * 1'000'000'000);
  EXPECT_GT(due - util::realClock().nowNanos(), 3600LL * 1'000'000'000)
      << "returned long before the due time";
}

}  // namespace
}  // namespace doz::logs
