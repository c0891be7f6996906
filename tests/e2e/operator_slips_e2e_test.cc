// The slips an operator makes in the first hour, as the built sensor meets them against a real
// nats-server: each is said once, in words that name the fix, and -check fails where a run
// would quietly do less than asked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "logs/formats/nginx_format.h"
#include "support/nats_server.h"
#include "support/nats_subscriber.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace doz::test {
namespace {

const std::string kCombined(logs::kNginxCombinedFormat);

// Combined lines of one logged time, so that a replay does not wait between them.
std::string combinedLog(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "192.0.2." + std::to_string(i + 1) +
            R"( - - [15/Dec/2026:12:00:00 +0000] "GET /page/)" + std::to_string(i) +
            R"( HTTP/1.1" 200 612 "-" "curl/7.88.1")" + "\n";
  }
  return text;
}

// In a table of expected log texts: there at least once (how often a repeated line is
// logged is the log's business).
constexpr size_t kSome = SIZE_MAX;

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(OperatorSlips, EachIsSaidOnceAndTheCheckFailsWhereARunWouldDoLess) {
  TempDir dir;
  const std::string log = dir.write("access.log", combinedLog(5));
  const std::string toml = dir.write("doz.toml", "NginxLogFormatt = \"combined\"\n");
  const std::string url = sharedNatsURL();
  const std::string queue = "slips-" + std::to_string(getpid());
  const std::string missing_format = std::string("-nginx-format '") + kCombined + "'";
  const struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    size_t records;                                   // published on `queue`
    std::vector<std::pair<std::string, size_t>> err;  // text, times it appears
  } cases[] = {
      {"nginx replay without a format",
       {"-nginx-replay", log},
       0,
       0,
       {{"-nginx-replay is set but -nginx-format is not, so no line of the log becomes a record",
         1},
        {missing_format, 1},
        {"field 'remote_addr' does not found in record map[]", kSome}}},
      {"nginx replay with nginx's name of its format",
       {"-nginx-replay", log, "-nginx-format", "combined"},
       0,
       5,
       {{"-nginx-format", 0}, {"does not", 0}}},
      {"format check without a format",
       {"-check-format", "-nginx-replay", log},
       1,
       0,
       {{"-check-format: -nginx-replay is set but -nginx-format is not", 1}, {missing_format, 1}}},
      {"a value after a bool option",
       {"-quiet", "false", "-live"},
       0,
       0,
       {{"command line: the options end at \"false\", which is not an option; not read: \"false\" "
         "\"-live\"; a bool option takes its value only after \"=\", as in -quiet=false",
         1}}},
      {"a log path as an argument",
       {"/var/log/nginx/access.log"},
       0,
       0,
       {{"command line: the options end at \"/var/log/nginx/access.log\"", 1}}},
      {"two sources",
       {"-apache-replay", log, "-nginx-replay", log, "-nginx-format", "combined"},
       0,
       5,
       {{"2 sources are set (-apache-replay, -nginx-replay) but a run reads only one: "
         "-apache-replay",
         1}}},
      {"a misspelt key runs, ignored",
       {"-config", toml},
       0,
       0,
       {{"unknown key \"NginxLogFormatt\" (ignored; did you mean NginxLogFormat?)", 1}}},
      {"a misspelt key fails the check",
       {"-check", "-config", toml},
       1,
       0,
       {{"error: " + toml + ": unknown key \"NginxLogFormatt\" (did you mean NginxLogFormat?)\n",
         1}}},
      {"two captures pass the check with a warning",
       {"-check", "-live", "-interface", "doznosuchif0", "-pcap-file", log},
       0,
       0,
       {{"warning: 2 sources are set (-pcap-file, -live) but a run reads only one: -pcap-file",
         1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NatsSubscriber records(url, queue);
    ASSERT_TRUE(records.ok());
    std::vector<std::string> args{builtProgram("dozorovudid"), "-nats-url", url, "-nats-queue",
                                  queue};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = runProcess(args, "", std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    for (const auto& [text, times] : c.err) {
      if (times == kSome) {
        EXPECT_NE(occurrences(r.err, text), 0u) << text << "\n" << r.err;
      } else {
        EXPECT_EQ(occurrences(r.err, text), times) << text << "\n" << r.err;
      }
    }
    if (c.records > 0) {
      EXPECT_EQ(records.waitFor(c.records).size(), c.records);
    }
    EXPECT_EQ(records.count(), c.records);
  }
}

}  // namespace
}  // namespace doz::test
