#include "app/format_check.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "logs/formats/nginx_format.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace doz::app {
namespace {

const std::string kCombined(logs::kNginxCombinedFormat);

std::string fixture(const std::string& name) {
  return test::readWholeFile(std::string(DOZ_FIXTURES_DIR) + "/logs/" + name);
}

struct CheckRun {
  int status;
  std::string out;
  std::vector<std::string> log;
};

CheckRun check(const settings::Config& config) {
  test::LogCapture log;
  std::ostringstream out;
  const int status = runFormatCheck(config, out);
  return CheckRun{status, out.str(), log.messages()};
}

TEST(FormatCheckCommand, ChecksTheLogTheSourceOrderChoosesAndExitsByTheResult) {
  test::TempDir dir;
  const std::string nginx_log = dir.write("nginx.log", fixture("nginx-combined.log"));
  const std::string apache_log = dir.write("apache.log", fixture("apache-combined.log"));
  const std::string ltsv_log = dir.write("ltsv.log", fixture("apache-ltsv.log"));
  const std::string empty_log = dir.write("empty.log", "");
  const std::string nginx_ok =
      "format check: 60 of 60 lines match (6 rejected as invalid requests)\n";
  struct Case {
    const char* name;
    settings::Config config;
    int status;
    std::string out;
  };
  auto config = [](auto set) {
    settings::Config c;
    set(c);
    return c;
  };
  const Case cases[] = {
      {"nginx replay", config([&](auto& c) {
         c.NginxReplay = nginx_log;
         c.NginxLogFormat = kCombined;
       }),
       0, nginx_ok},
      {"Apache replay comes before nginx replay", config([&](auto& c) {
         c.ApacheReplay = apache_log;
         c.NginxReplay = nginx_log;
         c.NginxLogFormat = "$remote_addr [";
       }),
       0,
       "format check: 60 of 60 lines match (6 rejected as invalid requests)\n"
       "log format guess: Apache\n"},
      {"nginx replay comes before the Apache log", config([&](auto& c) {
         c.NginxReplay = nginx_log;
         c.NginxLogFormat = kCombined;
         c.ApacheLog = empty_log;
       }),
       0, nginx_ok},
      {"Apache log comes before the nginx log", config([&](auto& c) {
         c.ApacheLog = ltsv_log;
         c.NginxLog = empty_log;
         c.NginxLogFormat = kCombined;
       }),
       0,
       "format check: 60 of 60 lines match (6 rejected as invalid requests)\n"
       "log format guess: LTSV\n"},
      {"nginx log with its format", config([&](auto& c) {
         c.NginxLog = empty_log;
         c.NginxLogFormat = kCombined;
       }),
       0, "format check: 0 of 0 lines match\n"},
      {"the wrong format fails", config([&](auto& c) {
         c.NginxReplay = nginx_log;
         c.NginxLogFormat = std::string(kCombined) + " $request_time";
       }),
       1,
       "format check: 0 of 60 lines match\n"
       "line 1: at byte 143, expected \" \" (before $request_time), found the end of the "
       "line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckRun run = check(c.config);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_TRUE(run.log.empty()) << run.log[0];
  }
}

TEST(FormatCheckCommand, NothingToCheckOrAnUnreadableLogIsOneLogLineAndStatusOne) {
  test::TempDir dir;
  struct Case {
    const char* name;
    settings::Config config;
    std::string log;
  } cases[] = {
      {"no log named", {}, ""},
      {"nginx log without a format", {}, "nginx"},
      {"missing file", {}, dir.file("missing.log") + ": No such file or directory\n"},
      {"a directory", {}, dir.path() + ": not a regular file or a named pipe\n"},
  };
  cases[1].config.NginxLog = dir.write("a.log", "");
  cases[2].config.ApacheReplay = dir.file("missing.log");
  cases[3].config.ApacheLog = dir.path();
  const std::string nothing =
      "-check-format: no access log to check (-apache-replay, -nginx-replay, -apache-log, or "
      "-nginx-log with -nginx-format)\n";
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.log.empty()) c.log = nothing;
    if (c.log == "nginx") {
      c.log = nothing.substr(0, nothing.size() - 1) +
              "; -nginx-log is set but -nginx-format is not, so it is not checked: give the "
              "log_format nginx writes the log with, for nginx's combined -nginx-format '" +
              kCombined + "' (or -nginx-format combined)\n";
    }
    const CheckRun run = check(c.config);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.log, std::vector<std::string>{c.log});
  }
}

}  // namespace
}  // namespace doz::app
