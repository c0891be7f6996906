// Repeated log lines: the first few of a window are written, the rest counted and summed up
// in one line per window; the process log does so for every line, and hides credentials.
#include "util/log_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "util/clock.h"
#include "util/log.h"

namespace doz::util {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// What a limiter lets through, summaries included, in order.
struct Limited {
  ManualClock clock;
  std::vector<std::string> written;
  RepeatLimiter limiter{clock, [this](std::string_view s) { written.emplace_back(s); }};

  void log(std::string_view text, int times = 1) {
    for (int i = 0; i < times; ++i) {
      if (limiter.admit(text)) written.emplace_back(text.substr(0, text.find('\n')));
    }
  }
};

TEST(RepeatLimiter, WritesTheFirstFiveOfAWindowThenOneSummary) {
  struct Step {
    const char* text;
    int times;
    int64_t advance_after;  // seconds
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool sweep_at_end;
    std::vector<std::string> written;
  } cases[] = {
      {"few repeats are all written", {{"a", 5, 0}}, true, {"a", "a", "a", "a", "a"}},
      {"the rest of the window is counted, summed up once it is over",
       {{"a", 12, 10}},
       true,
       {"a", "a", "a", "a", "a", "message repeated 7 more times in 10s: a"}},
      {"a line break at the end makes no other kind",
       {{"a\n", 3, 0}, {"a", 4, 10}},
       true,
       {"a", "a", "a", "a", "a", "message repeated 2 more times in 10s: a"}},
      {"kinds are counted apart",
       {{"a", 6, 0}, {"b", 7, 10}},
       true,
       {"a", "a", "a", "a", "a", "b", "b", "b", "b", "b", "message repeated 1 more times in 10s: a",
        "message repeated 2 more times in 10s: b"}},
      {"the next window's first line comes after the summary, and five are written again",
       {{"a", 6, 11}, {"a", 6, 0}},
       false,
       {"a", "a", "a", "a", "a", "message repeated 1 more times in 10s: a", "a", "a", "a", "a",
        "a"}},
      {"a window is over only after ten seconds",
       {{"a", 6, 9}, {"a", 1, 0}},
       true,
       {"a", "a", "a", "a", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limited l;
    for (const Step& step : c.steps) {
      l.log(step.text, step.times);
      l.clock.advance(step.advance_after * kSecond);
    }
    if (c.sweep_at_end) (void)l.limiter.sweep();
    EXPECT_EQ(l.written, c.written);
  }
}

TEST(RepeatLimiter, SweepTellsWhetherLinesAreHeldBackAndFlushSumsUpRunningWindows) {
  Limited l;
  l.log("a", 8);
  EXPECT_TRUE(l.limiter.sweep()) << "the window runs on: nothing to write yet";
  EXPECT_EQ(l.written.size(), 5u);
  l.clock.advance(2 * kSecond + 1);
  l.limiter.flush();
  EXPECT_EQ(l.written.back(), "message repeated 3 more times in 3s: a");
  EXPECT_FALSE(l.limiter.sweep());
  l.log("a", 2);  // same window: still held back
  l.clock.advance(10 * kSecond);
  EXPECT_FALSE(l.limiter.sweep());
  EXPECT_EQ(l.written.back(), "message repeated 2 more times in 10s: a");
}

TEST(RepeatLimiter, MemoryIsBoundedAndAKindPushedOutSaysWhatItHeldBack) {
  Limited l;
  l.log("first", 7);
  for (size_t i = 0; i < RepeatLimiter::kKinds; ++i) {
    l.clock.advance(1);
    l.log("other " + std::to_string(i));
  }
  // "first" was seen longest ago: the 64th other kind took its place.
  ASSERT_GE(l.written.size(), 7u);
  EXPECT_EQ(l.written[5 + RepeatLimiter::kKinds - 1], "message repeated 2 more times in 1s: first");
  l.log("first", 5);
  EXPECT_EQ(l.written.back(), "first") << "it starts over";
}

TEST(ProcessLog, RepeatsAreHeldBackAndSummedUpAtTheFlush) {
  test::LogCapture log;
  for (int i = 0; i < 40; ++i) logLine("Failed to parse HTTP header: malformed HTTP version \"x\"");
  logLine("another line\n");
  EXPECT_EQ(log.count("malformed HTTP version"), 5u);
  flushLog();
  EXPECT_EQ(log.messages().back(),
            "message repeated 35 more times in 1s: Failed to parse HTTP header: malformed HTTP "
            "version \"x\"\n");
  EXPECT_EQ(log.messages()[5], "another line\n") << "a first line is written as it is";
}

TEST(ProcessLog, CredentialValuesNeverReachALine) {
  test::LogCapture log;
  logLine(R"(Failed to parse HTTP header: malformed HTTP request "CONNECT {\"verbose\":false,)"
          R"(\"user\":\"u\",\"pass\":\"s3cr3t\",\"auth_token\":\"t0k3n\"}")");
  logf("publish {\"pass\": \"%s\", \"name\":\"n\"}", "s3cr3t");
  const std::string all = log.all();
  EXPECT_EQ(all.find("s3cr3t"), std::string::npos) << all;
  EXPECT_EQ(all.find("t0k3n"), std::string::npos) << all;
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          R"(Failed to parse HTTP header: malformed HTTP request "CONNECT {\"verbose\":false,)"
          R"(\"user\":\"u\",\"pass\":\"********\",\"auth_token\":\"********\"}")"
          "\n",
          "publish {\"pass\": \"********\", \"name\":\"n\"}\n"}));
}

}  // namespace
}  // namespace doz::util
