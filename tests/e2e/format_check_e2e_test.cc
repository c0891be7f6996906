// The sensor checks a log against its format as an operator runs it (-check-format), and a
// replay keeps the lines it cannot read as dead letters on a real nats-server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "logs/formats/nginx_format.h"
#include "record/request.h"
#include "support/nats_server.h"
#include "support/nats_subscriber.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace doz::test {
namespace {

const std::string kCombined(logs::kNginxCombinedFormat);

std::vector<std::string> fixtureLines(const std::string& name) {
  const std::string text = readWholeFile(std::string(DOZ_FIXTURES_DIR) + "/logs/" + name);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Lines a real nginx wrote that hold a request, all with one logged time (so that a replay
// does not wait), repeated until there are `count`.
std::vector<std::string> goodLines(size_t count) {
  static const std::regex time(R"(\[[^\]]*\])");
  std::vector<std::string> good;
  for (const std::string& l : fixtureLines("nginx-combined.log")) {
    if (l.find("\\x16") == std::string::npos) {
      good.push_back(std::regex_replace(l, time, "[15/Dec/2026:12:00:00 +0000]"));
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(good[i % good.size()]);
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

RunResult sensor(std::vector<std::string> args) {
  args.insert(args.begin(), builtProgram("dozorovudid"));
  return runProcess(args, "", std::chrono::seconds(30));
}

TEST(FormatCheckEndToEnd, PrintsTheCountAndTheFirstMisfitAndExitsByTheResult) {
  TempDir dir;
  std::vector<std::string> with_bad = goodLines(200);
  with_bad[40] = "not a line of this log";
  with_bad[140] = with_bad[140].substr(0, 30);
  const std::string apache_log = dir.write(
      "apache.log", readWholeFile(std::string(DOZ_FIXTURES_DIR) + "/logs/apache-combined.log"));
  const std::string ltsv_log =
      dir.write("ltsv.log", readWholeFile(std::string(DOZ_FIXTURES_DIR) + "/logs/apache-ltsv.log"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {"good lines",
       {"-nginx-replay", dir.write("good.log", joined(goodLines(1200))), "-nginx-format",
        kCombined},
       0,
       "format check: 1000 of 1000 lines match\n"},
      {"empty log",
       {"-nginx-log", dir.write("empty.log", ""), "-nginx-format", kCombined},
       0,
       "format check: 0 of 0 lines match\n"},
      {"the wrong format",
       {"-nginx-replay", dir.file("good.log"), "-nginx-format",
        std::string(kCombined) + R"( "$http_x_forwarded_for")"},
       1,
       "format check: 0 of 1000 lines match\nline 1: at byte " +
           std::to_string(goodLines(1)[0].size() + 1) +
           ", expected \" \\\"\" (before $http_x_forwarded_for), found the end of the line\n"},
      {"a few bad lines in the middle",
       {"-nginx-replay", dir.write("bad.log", joined(with_bad)), "-nginx-format", kCombined},
       1,
       "format check: 198 of 200 lines match\n"
       "line 41: at byte 5, expected \"- \" (before $remote_user), found \"a \"\n"},
      {"Apache combined",
       {"-apache-replay", apache_log},
       0,
       "format check: 60 of 60 lines match (6 rejected as invalid requests)\n"
       "log format guess: Apache\n"},
      {"LTSV",
       {"-apache-log", ltsv_log},
       0,
       "format check: 60 of 60 lines match (6 rejected as invalid requests)\n"
       "log format guess: LTSV\n"},
  };
  // No connection is opened: a NATS URL where nothing listens does not matter.
  const std::string nowhere = "nats://127.0.0.1:" + std::to_string(freePort());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-check-format", "-nats-url", nowhere};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = sensor(args);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// Pulls one string member out of a dead letter (the program writes compact JSON, and none
// of these members holds an escaped quote).
std::string member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t at = json.find(key);
  if (at == std::string::npos) return {};
  size_t start = at + key.size();
  if (json[start] == '"') {
    ++start;
    return json.substr(start, json.find('"', start) - start);
  }
  return json.substr(start, json.find_first_of(",}", start) - start);
}

TEST(DeadLettersEndToEnd, ReplayKeepsTheLinesItCannotReadOnTheirSubject) {
  TempDir dir;
  // Three bad lines among 200 good ones: one of no format at all, one cut short, one whose
  // request is no request line.
  std::vector<std::string> lines = goodLines(200);
  std::string no_request = lines[150];
  no_request.replace(no_request.find('"') + 1,
                     no_request.find("HTTP/1.1") + 8 - no_request.find('"') - 1, "\\x16\\x03\\x01");
  const std::vector<std::pair<size_t, std::string>> bad = {
      {20, "garbage, not a log line"}, {90, lines[90].substr(0, 25)}, {150, no_request}};
  for (auto it = bad.rbegin(); it != bad.rend(); ++it)
    lines.insert(lines.begin() + it->first, it->second);
  const std::string path = dir.write("access.log", joined(lines));

  const std::string url = sharedNatsURL();
  const std::string suffix = std::to_string(getpid());
  NatsSubscriber records(url, "dl-requests-" + suffix);
  NatsSubscriber letters(url, "dl-dead-" + suffix);
  ASSERT_TRUE(records.ok() && letters.ok());
  RunResult r =
      sensor({"-nats-url", url, "-nats-queue", "dl-requests-" + suffix, "-dead-letter-subject",
              "dl-dead-" + suffix, "-nginx-replay", path, "-nginx-format", kCombined});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  EXPECT_EQ(records.waitFor(200).size(), 200u);
  const std::vector<std::string> got = letters.waitFor(3);
  ASSERT_EQ(got.size(), 3u) << r.err;
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(member(got[i], "source"), path);
    // Inserted in order, so the bad line at index k of the first list is line k+1+i.
    EXPECT_EQ(member(got[i], "position"), std::to_string(bad[i].first + 1 + i)) << got[i];
    EXPECT_FALSE(member(got[i], "reason").empty()) << got[i];
    auto data = util::base64Decode(member(got[i], "data_base64"));
    ASSERT_TRUE(data.isOk()) << got[i];
    EXPECT_EQ(std::string(data->begin(), data->end()), bad[i].second);
  }
  // Nothing else: the subject holds no more than these three.
  EXPECT_EQ(letters.count(), 3u);
}

}  // namespace
}  // namespace doz::test
