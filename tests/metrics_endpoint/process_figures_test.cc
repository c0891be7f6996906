#include "metrics_endpoint/process_figures.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

namespace doz::metrics_endpoint {
namespace {

// Fields 3..24 of a stat line, after "<pid> (<comm>)": start time 5000, vsize 123456789,
// rss 321.
const std::string kTail =
    " S 1 2 3 0 -1 4194560 100 0 0 0 7 3 0 0 20 0 9 0 5000 123456789 321 18446744073709551615"
    " 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";

TEST(ProcStat, ReadsFieldsCountedFromTheLastParenthesis) {
  const struct {
    const char* name;
    std::string line;
    bool ok;
  } cases[] = {
      {"plain command", "42 (dozorovudid)" + kTail, true},
      {"blanks in the command", "42 (my sensor 2)" + kTail, true},
      {"parentheses in the command", "42 (a) (b) c)" + kTail, true},
      {"no parenthesis at all", "42 dozorovudid" + kTail, false},
      {"line cut before the resident size", "42 (x) S 1 2 3 0 -1 4 1 0 0 0 7 3 0 0 20 0 9 0 5000 1",
       false},
      {"start time not a number", "42 (x) S 1 2 3 0 -1 4 1 0 0 0 7 3 0 0 20 0 9 0 50x0 1 2", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stat = parseProcStat(c.line);
    ASSERT_EQ(stat.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(stat->start_ticks, 5000u);
    EXPECT_EQ(stat->virtual_bytes, 123456789u);
    EXPECT_EQ(stat->resident_pages, 321);
  }
}

TEST(ProcStat, FindsBootTimeLine) {
  EXPECT_EQ(parseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000);
  EXPECT_EQ(parseBootTime("btime 17\n"), 17);
  EXPECT_FALSE(parseBootTime("cpu 1\nbtimex 5\n").has_value());
  EXPECT_FALSE(parseBootTime("btime abc\n").has_value());
  EXPECT_FALSE(parseBootTime("").has_value());
}

TEST(ProcessFigures, DescribeThisProcess) {
  const ProcessFigures f = readProcessFigures();
  ASSERT_TRUE(f.resident_bytes && f.virtual_bytes && f.start_time_seconds && f.open_fds);
  EXPECT_GT(*f.resident_bytes, 0);
  EXPECT_GE(*f.virtual_bytes, *f.resident_bytes);
  EXPECT_GE(*f.open_fds, 3) << "at least the standard streams";
  EXPECT_GE(f.cpu_seconds, 0.0);
  const double now = static_cast<double>(::time(nullptr));
  EXPECT_LE(*f.start_time_seconds, now + 1);
  EXPECT_GT(*f.start_time_seconds, now - 24 * 3600) << "a test process started today";
}

}  // namespace
}  // namespace doz::metrics_endpoint
