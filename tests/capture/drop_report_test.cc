#include "capture/drop_report.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace doz::capture {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

TEST(DropTally, AddsOnlyWhatGrewSinceTheLastReading) {
  struct Step {
    const char* name;
    std::optional<CaptureStats> reading;
    uint64_t kernel_total, interface_total;
  };
  const Step steps[] = {
      {"first reading adds all of it", CaptureStats{100, 5, 1}, 5, 1},
      {"same reading adds nothing", CaptureStats{150, 5, 1}, 5, 1},
      {"growth is added once", CaptureStats{200, 12, 4}, 12, 4},
      {"an empty reading changes nothing", std::nullopt, 12, 4},
      {"the next reading still adds from the last real one", CaptureStats{300, 20, 4}, 20, 4},
  };
  pipeline::Metrics m;
  DropTally tally;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    tally.add(s.reading, m);
    EXPECT_EQ(m.packets_kernel_dropped.get(), s.kernel_total);
    EXPECT_EQ(m.packets_interface_dropped.get(), s.interface_total);
  }
}

TEST(DropTally, EachNewHandleStartsFromZeroAndAddsToTheRun) {
  pipeline::Metrics m;
  DropTally first;
  first.add(CaptureStats{1000, 30, 2}, m);
  first.add(CaptureStats{2000, 40, 3}, m);  // read as the handle closed
  DropTally second;                         // the re-opened handle counts from zero
  second.add(CaptureStats{10, 7, 0}, m);
  EXPECT_EQ(m.packets_kernel_dropped.get(), 47u) << "40 from the first handle, 7 from the second";
  EXPECT_EQ(m.packets_interface_dropped.get(), 3u);
}

TEST(DropTally, CountThatWrappedPast32BitsStillAddsItsGrowth) {
  pipeline::Metrics m;
  DropTally tally;
  tally.add(CaptureStats{0, 0xFFFFFFF0u, 0}, m);
  tally.add(CaptureStats{0, 0x10u, 0}, m);  // wrapped: grew by 0x20
  EXPECT_EQ(m.packets_kernel_dropped.get(), uint64_t{0xFFFFFFF0u} + 0x20u);
}

TEST(DropReport, AtMostOneLinePerIntervalWhileDropsGrow) {
  struct Step {
    const char* name;
    int64_t at;
    uint64_t kernel, interface;
    const char* line;  // nullptr: no line
  };
  const Step steps[] = {
      {"before the first interval ends: nothing", 5 * kSecond, 100, 0, nullptr},
      {"first interval with drops", 10 * kSecond, 100, 0,
       "capture dropped 100 frames in the last 10 s (kernel 100, interface 0)"},
      {"growth within the same interval waits", 15 * kSecond, 150, 1, nullptr},
      {"next interval reports what grew since", 20 * kSecond, 160, 3,
       "capture dropped 63 frames in the last 10 s (kernel 60, interface 3)"},
      {"an interval without growth stays quiet", 30 * kSecond, 160, 3, nullptr},
      {"a late look waits an interval after itself", 47 * kSecond, 161, 3,
       "capture dropped 1 frames in the last 10 s (kernel 1, interface 0)"},
      {"not yet an interval after the late look", 55 * kSecond, 170, 3, nullptr},
      {"kernel and interface drops summed", 57 * kSecond, 170, 8,
       "capture dropped 14 frames in the last 10 s (kernel 9, interface 5)"},
  };
  DropReport report(0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::optional<std::string> line = report.check(s.at, s.kernel, s.interface);
    if (s.line == nullptr) {
      EXPECT_FALSE(line.has_value()) << *line;
    } else {
      EXPECT_EQ(line.value_or("(none)"), s.line);
    }
  }
}

}  // namespace
}  // namespace doz::capture
