#include "app/rate_reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "util/clock.h"

namespace doz::app {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// A ManualClock whose every interruptible sleep is one second of the test: it first adds
// that second's arrivals to the counter, and stops the reporter after the last second.
class ScriptedClock final : public util::Clock {
 public:
  ScriptedClock(std::atomic<uint64_t>& count, std::vector<uint64_t> arrivals,
                std::stop_source& stop)
      : count_(count), arrivals_(std::move(arrivals)), stop_(stop) {}

  int64_t nowNanos() override { return clock_.nowNanos(); }
  int64_t monotonicNanos() override { return clock_.monotonicNanos(); }
  void sleepFor(int64_t nanos) override { clock_.sleepFor(nanos); }
  bool sleepFor(int64_t nanos, std::stop_token stop) override {
    if (!clock_.sleepFor(nanos, stop)) return false;
    if (next_ < arrivals_.size()) {
      count_.fetch_add(arrivals_[next_++]);
    } else {
      stop_.request_stop();
    }
    return !stop.stop_requested();
  }
  int64_t totalSlept() const { return clock_.totalSlept(); }

 private:
  util::ManualClock clock_;
  std::atomic<uint64_t>& count_;
  const std::vector<uint64_t> arrivals_;
  size_t next_ = 0;
  std::stop_source& stop_;
};

std::string readAll(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[256];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

TEST(RequestRateReporter, PrintsAndClearsTheCounterOncePerSecond) {
  struct Case {
    const char* name;
    uint64_t before_start;
    std::vector<uint64_t> arrivals;  // added during each second slept
    const char* expected;
  };
  const Case cases[] = {
      {"first line at once, before any sleep", 0, {}, "0 requests per second\n"},
      {"requests counted before the start are in the first line", 7, {}, "7 requests per second\n"},
      {"each line holds only its own second",
       0,
       {5, 0, 1200},
       "0 requests per second\n"
       "5 requests per second\n"
       "0 requests per second\n"
       "1200 requests per second\n"},
      {"counts beyond 32 bits are printed whole",
       0,
       {5'000'000'000},
       "0 requests per second\n"
       "5000000000 requests per second\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::tmpfile(), &std::fclose);
    ASSERT_NE(out, nullptr);
    std::atomic<uint64_t> count{c.before_start};
    std::stop_source stop;
    ScriptedClock clock(count, c.arrivals, stop);

    requestRateReporter(stop.get_token(), count, clock, out.get());

    EXPECT_EQ(readAll(out.get()), c.expected);
    EXPECT_EQ(count.load(), 0u) << "every count printed is cleared";
    EXPECT_EQ(clock.totalSlept(), static_cast<int64_t>(c.arrivals.size() + 1) * kSecond)
        << "one second between lines";
  }
}

TEST(RequestRateReporter, StoppedBeforeStartPrintsNothing) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::tmpfile(), &std::fclose);
  ASSERT_NE(out, nullptr);
  std::atomic<uint64_t> count{3};
  std::stop_source stop;
  stop.request_stop();
  util::ManualClock clock;
  requestRateReporter(stop.get_token(), count, clock, out.get());
  EXPECT_EQ(readAll(out.get()), "");
  EXPECT_EQ(count.load(), 3u);
}

}  // namespace
}  // namespace doz::app
