// What the start of a run, -check and -check-format say about settings that will not do what
// they look like: several sources, an nginx log without its format, unread arguments.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/config_check.h"
#include "app/config_check_runner.h"
#include "app/format_check.h"
#include "app/source_selection.h"
#include "logs/formats/nginx_format.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace doz::app {
namespace {

using settings::Config;

const std::string kCombined(logs::kNginxCombinedFormat);

const std::string kOrder =
    "the first set in the order -requests, -apache-replay, -nginx-replay, -apache-log, "
    "-pcap-file, -live, -nginx-log";

std::string replayWithoutFormat(
    const std::string& outcome = "no line of the log becomes a record") {
  return "-nginx-replay is set but -nginx-format is not, so " + outcome +
         ": give the log_format nginx writes the log with, for nginx's combined -nginx-format '" +
         kCombined + "' (or -nginx-format combined)";
}

TEST(SourceWarnings, NameTheSourceThatRunsAndAMissingNginxFormat) {
  const struct {
    const char* name;
    std::function<void(Config&)> set;
    std::vector<std::string> warnings;
  } cases[] = {
      {"nothing set", [](Config&) {}, {}},
      {"one source", [](Config& c) { c.ApacheLog = "a.log"; }, {}},
      {"nginx replay with its format",
       [](Config& c) {
         c.NginxReplay = "n.log";
         c.NginxLogFormat = "combined";
       },
       {}},
      {"Apache log and nginx log",
       [](Config& c) {
         c.NginxLog = "n.log";
         c.NginxLogFormat = kCombined;
         c.ApacheLog = "a.log";
       },
       {"2 sources are set (-apache-log, -nginx-log) but a run reads only one: -apache-log, " +
        kOrder}},
      {"capture file and live capture",
       [](Config& c) {
         c.Live = true;
         c.PcapFile = "x.pcap";
       },
       {"2 sources are set (-pcap-file, -live) but a run reads only one: -pcap-file, " + kOrder}},
      {"an nginx log without its format counts as set",
       [](Config& c) {
         c.RequestsFile = "r.csv";
         c.Live = true;
         c.NginxLog = "n.log";
       },
       {"3 sources are set (-requests, -live, -nginx-log) but a run reads only one: -requests, " +
        kOrder}},
      {"nginx replay without a format",
       [](Config& c) { c.NginxReplay = "n.log"; },
       {replayWithoutFormat()}},
      {"nginx replay without a format that does not run",
       [](Config& c) {
         c.ApacheReplay = "a.log";
         c.NginxReplay = "n.log";
       },
       {"2 sources are set (-apache-replay, -nginx-replay) but a run reads only one: "
        "-apache-replay, " +
        kOrder}},
      {"nginx log without a format",
       [](Config& c) { c.NginxLog = "n.log"; },
       {std::string("-nginx-log is set but -nginx-format is not, so the log is not followed: "
                    "give the log_format nginx writes the log with, for nginx's combined "
                    "-nginx-format '") +
        kCombined + "' (or -nginx-format combined)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.set(config);
    EXPECT_EQ(sourceWarnings(config), c.warnings);
  }
}

TEST(StartWarnings, UnreadArgumentsFirstAndNoSourceWordsForAFormatCheck) {
  settings::CommandLine command_line;
  command_line.unread_warning = "command line: ...";
  command_line.options.NginxReplay = "n.log";
  EXPECT_EQ(startWarnings(command_line, command_line.options),
            (std::vector<std::string>{"command line: ...", replayWithoutFormat()}));
  command_line.check_format = true;
  EXPECT_EQ(startWarnings(command_line, command_line.options),
            std::vector<std::string>{"command line: ..."});
}

TEST(ConfigCheckWarnings, SaySoWithoutFailing) {
  const std::string nats = "-nats-url=nats://127.0.0.1:" + std::to_string(test::freePort());
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"an argument after a bool option",
       {nats, "-apache-log", "/nonexistent/a.log", "-quiet", "false", "-live"},
       "warning: command line: the options end at \"false\", which is not an option; not read: "
       "\"false\" \"-live\"; a bool option takes its value only after \"=\", as in "
       "-quiet=false\n"},
      {"two sources",
       {nats, "-nginx-log", "/nonexistent/n.log", "-nginx-format", "combined", "-apache-log",
        "/nonexistent/a.log"},
       "warning: 2 sources are set (-apache-log, -nginx-log) but a run reads only one: "
       "-apache-log, " +
           kOrder + "\n"},
      {"nginx replay without a format",
       {nats, "-nginx-replay", "/nonexistent/n.log"},
       "warning: " + replayWithoutFormat() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Checked r = test::runCheck(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.out.find("configuration ok\n"), std::string::npos);
  }
}

std::string fixture(const std::string& name) {
  return test::readWholeFile(std::string(DOZ_FIXTURES_DIR) + "/logs/" + name);
}

TEST(FormatCheckCommand, FailsWhenNoLineWouldBecomeARecord) {
  test::TempDir dir;
  const std::string log = dir.write("nginx.log", fixture("nginx-combined.log"));
  const struct {
    const char* name;
    std::string format;
    int status;
    std::string out;
    std::vector<std::string> log;
  } cases[] = {
      {"no format",
       "",
       1,
       "",
       {"-check-format: " + replayWithoutFormat("its lines cannot be checked") + "\n"}},
      {"nginx's name for its combined format",
       "combined",
       0,
       "format check: 60 of 60 lines match (6 rejected as invalid requests)\n",
       {}},
      {"a format without the client address",
       "$remote_user",
       1,
       "format check: 60 of 60 lines match (60 rejected as invalid requests)\n",
       {"-check-format: no line of " + log +
        " would become a record; the first, line 1, is rejected for: field 'remote_addr' does "
        "not found in record map[remote_user:" +
        fixture("nginx-combined.log").substr(0, fixture("nginx-combined.log").find(' ')) + "]\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.NginxReplay = log;
    config.NginxLogFormat = c.format;
    test::LogCapture capture;
    std::ostringstream out;
    EXPECT_EQ(runFormatCheck(config, out), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(capture.messages(), c.log);
  }
  // A followed nginx log without a format names it too.
  Config followed;
  followed.NginxLog = log;
  test::LogCapture capture;
  std::ostringstream out;
  EXPECT_EQ(runFormatCheck(followed, out), 1);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_NE(capture.messages()[0].find("; -nginx-log is set but -nginx-format is not, so it is "
                                       "not checked: give the log_format"),
            std::string::npos)
      << capture.messages()[0];
}

}  // namespace
}  // namespace doz::app
