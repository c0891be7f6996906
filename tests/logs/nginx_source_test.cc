#include "logs/nginx_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logs/formats/nginx_format.h"
#include "logs/line_reader.h"
#include "support/log_capture.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/source_harness.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace doz::logs {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStart = 1'765'000'000 * kSecond;  // the replay's start on the real clock
const std::string kFormat(kNginxCombinedFormat);

std::string line(const std::string& time, const std::string& path = "/",
                 const std::string& addr = "192.0.2.7") {
  return addr + " - - [" + time + "] \"GET " + path + " HTTP/1.1\" 200 612 \"-\" \"UA/1.0\"";
}

// A source context whose records and log lines the test reads.
class Harness {
 public:
  Harness() {
    util::setLogSinkForTesting([this](std::string_view l) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(l);
    });
  }
  ~Harness() { util::setLogSinkForTesting({}); }

  pipeline::SourceContext context() { return base.context(); }
  std::vector<record::Request> records() { return base.records(); }
  template <typename F>
  std::jthread start(F body) {
    return base.start(std::move(body));
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  test::SourceHarness base{kStart};
  settings::Config& config = base.config;
  std::atomic<uint64_t>& count = base.count;
  util::ManualClock& clock = base.manual_clock;

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;  // guarded by mutex_
};

std::vector<int64_t> createdAt(const std::vector<record::Request>& records) {
  std::vector<int64_t> out;
  for (const auto& r : records) out.push_back(r.CreatedAt);
  return out;
}

std::vector<std::string> urls(const std::vector<record::Request>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.Url);
  return out;
}

TEST(NginxReplay, KeepsTheLoggedSpacing) {
  test::TempDir dir;
  Harness h;
  const std::string path =
      dir.write("access.log", line("15/Dec/2026:12:00:00 +0000", "/1") + "\n" +
                                  line("15/Dec/2026:12:00:05 +0000", "/2") + "\n" +
                                  line("15/Dec/2026:12:00:05 +0000", "/3") + "\n");
  ASSERT_TRUE(nginxLogReplay(h.context(), path, kFormat).isOk());
  EXPECT_EQ(createdAt(h.records()),
            (std::vector<int64_t>{kStart, kStart + 5 * kSecond, kStart + 5 * kSecond}));
  EXPECT_EQ(h.clock.totalSlept(), 5 * kSecond);
  EXPECT_EQ(h.count.load(), 3u);
  EXPECT_EQ(h.records()[0].Host, "[not available]");
}

TEST(NginxReplay, LineBackInTimeIsSentAtOnceWithAPastTime) {
  test::TempDir dir;
  Harness h;
  const std::string path = dir.write("access.log", line("15/Dec/2026:12:00:00 +0000") + "\n" +
                                                       line("15/Dec/2026:11:59:00 +0000") + "\n");
  ASSERT_TRUE(nginxLogReplay(h.context(), path, kFormat).isOk());
  EXPECT_EQ(createdAt(h.records()), (std::vector<int64_t>{kStart, kStart - 60 * kSecond}));
  EXPECT_EQ(h.clock.totalSlept(), 0);
}

TEST(NginxReplay, DroppedFirstLinesDoNotSetTheOffset) {
  test::TempDir dir;
  Harness h;
  const std::string path = dir.write(
      "access.log", "not a line of this format\n" + line("15/Dec/2026:11:00:00 +0000", "/", "") +
                        "\n" +                                       // empty address
                        line("31/Feb/2026:11:00:00 +0000") + "\n" +  // bad time
                        line("15/Dec/2026:12:00:00 +0000", "/ok1") + "\n" +
                        line("15/Dec/2026:12:00:05 +0000", "/ok2") + "\n");
  ASSERT_TRUE(nginxLogReplay(h.context(), path, kFormat).isOk());
  EXPECT_EQ(createdAt(h.records()), (std::vector<int64_t>{kStart, kStart + 5 * kSecond}));
  EXPECT_EQ(h.clock.totalSlept(), 5 * kSecond);
  const auto log = h.log();
  ASSERT_EQ(log.size(), 4u);
  // The check at the start says it first, in one line.
  EXPECT_EQ(log[0].substr(test::LogCapture::kPrefixSize),
            "format check: 4 of 5 lines match (2 rejected as invalid requests); line 1: at "
            "byte 5, expected \"- \" (before $remote_user), found \"a \"\n");
  EXPECT_NE(log[1].find("access log line 'not a line of this format' does not match"),
            std::string::npos);
  EXPECT_NE(log[2].find("remote is empty: ignoring request."), std::string::npos);
  EXPECT_NE(log[3].find("parsing time \"31/Feb/2026:11:00:00 +0000\""), std::string::npos);
  // Every line read is counted, the three that became no record also as unparsed.
  const pipeline::Metrics& m = h.base.metrics;
  EXPECT_EQ(m.log_lines.get(), 5u);
  EXPECT_EQ(m.log_lines_unparsed.get(), 3u);
  EXPECT_EQ(m.records.get(), 2u);
  EXPECT_EQ(m.log_bytes_read.get(), std::filesystem::file_size(path));
}

TEST(NginxReplay, LineDroppedForItsRequestStillWaits) {
  test::TempDir dir;
  Harness h;
  std::string bad = line("15/Dec/2026:12:00:10 +0000");
  bad.replace(bad.find("GET / HTTP/1.1"), 14, "-");
  const std::string path =
      dir.write("access.log", line("15/Dec/2026:12:00:00 +0000") + "\n" + bad + "\n");
  ASSERT_TRUE(nginxLogReplay(h.context(), path, kFormat).isOk());
  EXPECT_EQ(h.records().size(), 1u);
  EXPECT_EQ(h.clock.totalSlept(), 10 * kSecond);
  ASSERT_EQ(h.log().size(), 1u);
  EXPECT_NE(h.log()[0].find("reqData is too short: 0 instead of 4\n"), std::string::npos);
  EXPECT_EQ(h.base.metrics.log_lines.get(), 2u);
  EXPECT_EQ(h.base.metrics.log_lines_unparsed.get(), 1u) << "a line dropped for its request";
}

TEST(NginxReplay, EmptyFormatDropsEveryLineWithoutWaiting) {
  test::TempDir dir;
  Harness h;
  const std::string path = dir.write("access.log", line("15/Dec/2026:12:00:00 +0000") + "\n" +
                                                       line("15/Dec/2026:12:00:05 +0000") + "\n");
  ASSERT_TRUE(nginxLogReplay(h.context(), path, "").isOk());
  EXPECT_TRUE(h.records().empty());
  EXPECT_EQ(h.clock.totalSlept(), 0);
  ASSERT_EQ(h.log().size(), 2u);
  EXPECT_NE(h.log()[1].find("field 'remote_addr' does not found in record map[]"),
            std::string::npos);
}

TEST(NginxReplay, WindowsLineEndsAndAnUnterminatedLastLine) {
  test::TempDir dir;
  Harness h;
  // The user agent ends the format, so a carriage return left in the line would show in it.
  const std::string format = R"($remote_addr [$time_local] "$request" $http_user_agent)";
  const std::string path =
      dir.write("access.log",
                "1.1.1.1 [15/Dec/2026:12:00:00 +0000] \"GET /a HTTP/1.1\" ua1\r\n"
                "1.1.1.1 [15/Dec/2026:12:00:00 +0000] \"GET /b HTTP/1.1\" ua2\r");
  ASSERT_TRUE(nginxLogReplay(h.context(), path, format).isOk());
  const auto records = h.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].UserAgent, "ua1");
  EXPECT_EQ(records[1].UserAgent, "ua2");
}

TEST(NginxReplay, OverlongLineEndsTheReplayThere) {
  test::TempDir dir;
  Harness h;
  const std::string path = dir.write(
      "access.log", line("15/Dec/2026:12:00:00 +0000", "/before") + "\n" +
                        line("15/Dec/2026:12:00:01 +0000", "/" + std::string(70000, 'x')) + "\n" +
                        line("15/Dec/2026:12:00:02 +0000", "/after") + "\n");
  ASSERT_TRUE(nginxLogReplay(h.context(), path, kFormat).isOk());
  EXPECT_EQ(urls(h.records()), std::vector<std::string>{"/before"});
}

TEST(NginxReplay, SetUpFailuresAreErrors) {
  test::TempDir dir;
  Harness h;
  util::Status missing = nginxLogReplay(h.context(), dir.file("missing.log"), kFormat);
  ASSERT_FALSE(missing.isOk());
  EXPECT_EQ(missing.message(), dir.file("missing.log") + ": No such file or directory");
  util::Status bad_format =
      nginxLogReplay(h.context(), dir.write("access.log", ""), "$remote_addr\\");
  ASSERT_FALSE(bad_format.isOk());
  EXPECT_NE(bad_format.message().find("does not compile"), std::string::npos);
  // A directory or a device is no log: refused before anything is read.
  for (const std::string& path : {dir.path(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    util::Status refused = nginxLogReplay(h.context(), path, kFormat);
    ASSERT_FALSE(refused.isOk());
    EXPECT_EQ(refused.message(), path + ": not a regular file or a named pipe");
  }
}

// What the process writes to standard output while `body` runs on this thread.
template <typename F>
std::string standardOutputOf(F body) {
  test::TempDir dir;
  const std::string path = dir.write("stdout", "");
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ::dup2(file, 1);
  ::close(file);
  body();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// -trace: every parsed line's fields on standard output; in the log, the forwarded-for text
// the address comes from (before the reason of a line dropped later) and each record.
TEST(NginxReplay, TraceShowsTheFieldsTheForwardedForAndEachRecord) {
  test::TempDir dir;
  Harness h;
  h.config.Trace = true;
  const std::string format = R"($remote_addr [$time_local] "$request" $http_x_forwarded_for)";
  const std::string t = "15/Dec/2026:12:00:00 +0000";
  const std::string path = dir.write(
      "access.log", "1.2.3.4 [" + t + "] \"GET /t HTTP/1.1\" 5.6.7.8,9\n" +
                        "1.2.3.4 [31/Feb/2026:12:00:00 +0000] \"GET /u HTTP/1.1\" 6.6.6.6\n" +
                        "1.2.3.4 [" + t + "] \"-\" -\n" + "not this format\n");
  const std::string out =
      standardOutputOf([&] { ASSERT_TRUE(nginxLogReplay(h.context(), path, format).isOk()); });
  EXPECT_EQ(out,
            "map[http_x_forwarded_for:5.6.7.8,9 remote_addr:1.2.3.4 request:GET /t HTTP/1.1 "
            "time_local:" +
                t +
                "]\n"
                "map[http_x_forwarded_for:6.6.6.6 remote_addr:1.2.3.4 request:GET /u HTTP/1.1 "
                "time_local:31/Feb/2026:12:00:00 +0000]\n"
                "map[http_x_forwarded_for:- remote_addr:1.2.3.4 request:- time_local:" +
                t + "]\n");
  std::vector<std::string> log = h.log();
  ASSERT_EQ(log.size(), 7u);
  for (std::string& l : log) l.erase(0, test::LogCapture::kPrefixSize);
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
            (std::vector<std::string>{
                "Using XFF: 5.6.7.8,9\n",
                "[5.6.7.8] /t\n",
                "Using XFF: 6.6.6.6\n",
                "parsing time \"31/Feb/2026:12:00:00 +0000\": day out of range\n",
                "reqData is too short: 0 instead of 4\n",
                "access log line 'not this format' does not match given format '" +
                    std::string(R"(^(?P<remote_addr>[^ ]*) \[(?P<time_local>[^]]*)\] )"
                                R"x("(?P<request>[^"]*)" (?P<http_x_forwarded_for>[^ ]*))x") +
                    "'\n",
            }));
  EXPECT_EQ(urls(h.records()), std::vector<std::string>{"/t"});
}

// A sink that de-duplicates gets every replayed record named by its file and line offset,
// the same on every run, so a replay sent twice is stored once.
TEST(NginxReplay, RecordsAreNamedByTheirLineTheSameOnEveryRun) {
  test::TempDir dir;
  const std::string first = line("10/Oct/2000:13:55:36 -0700", "/a");
  const std::string path = dir.write(
      "access.log", first + "\nnot a log line\n" + line("10/Oct/2000:13:55:36 -0700", "/b") + "\n");
  std::vector<std::string> runs[2];
  for (auto& origins : runs) {
    Harness h;
    h.base.sink.wants_origin = true;
    ASSERT_TRUE(nginxLogReplay(h.context(), path, kFormat).isOk());
    origins = h.base.sink.origins();
  }
  ASSERT_EQ(runs[0].size(), 2u);
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_TRUE(runs[0][0].ends_with(":0")) << runs[0][0];
  const size_t third_line = first.size() + 1 + std::string("not a log line\n").size();
  EXPECT_TRUE(runs[0][1].ends_with(":" + std::to_string(third_line))) << runs[0][1];
  EXPECT_EQ(runs[0][0].substr(0, runs[0][0].rfind(':')),
            runs[0][1].substr(0, runs[0][1].rfind(':')));

  Harness plain;
  ASSERT_TRUE(nginxLogReplay(plain.context(), path, kFormat).isOk());
  EXPECT_EQ(plain.base.sink.origins(), (std::vector<std::string>{"", ""}))
      << "other sinks get no names";
}

// Records cross to the delivery thread either as they are or as their encodings (for a sink
// that sends only those): over several batches, a partial one and a wait for a due time,
// both ways give the same records, names and order.
TEST(NginxReplay, RecordsAndCountsAreTheSameWhetherRecordsCrossAsThemselvesOrEncoded) {
  test::TempDir dir;
  std::string text;
  for (int i = 0; i < 700; ++i) {
    const std::string time = i < 400 ? "15/Dec/2026:12:00:00 +0000" : "15/Dec/2026:12:00:09 +0000";
    std::string l =
        line(time, "/p/" + std::to_string(i) + std::string(static_cast<size_t>(i % 50), 'x'),
             "192.0.2." + std::to_string(i % 250));
    if (i % 3 == 0) l.replace(l.find("\"-\""), 3, "\"https://example.com/\"");
    // One record larger than the room a batch keeps free for the next one.
    if (i == 300) l.replace(l.find("/p/300"), 6, "/p/300" + std::string(10'000, 'y'));
    text += l + "\n";
    if (i % 97 == 0) text += "not a log line\n";
  }
  const std::string path = dir.write("access.log", text);
  std::vector<record::Request> records[2];
  std::vector<std::string> origins[2];
  std::vector<std::vector<uint8_t>> encodings;
  for (int encoded = 0; encoded < 2; ++encoded) {
    Harness h;
    h.base.sink.wants_origin = true;
    h.base.sink.takes_encoding = encoded == 1;
    ASSERT_TRUE(nginxLogReplay(h.context(), path, kFormat).isOk());
    records[encoded] = h.records();
    origins[encoded] = h.base.sink.origins();
    if (encoded == 1) encodings = h.base.sink.encodings();
    EXPECT_EQ(h.count.load(), 700u);
    EXPECT_EQ(h.base.metrics.records.get(), 700u);
    EXPECT_EQ(h.base.metrics.log_lines.get(), 708u) << "counted in steps, all by the end";
    EXPECT_EQ(h.base.metrics.log_bytes_read.get(), text.size());
    EXPECT_EQ(h.clock.totalSlept(), 9 * kSecond);
  }
  ASSERT_EQ(records[0].size(), 700u);
  ASSERT_EQ(encodings.size(), 700u);
  for (size_t i = 0; i < 700; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(encodings[i], records[0][i].Marshal().value());
  }
  EXPECT_EQ(records[1][699].Url, "/p/699" + std::string(49, 'x'));
  EXPECT_EQ(records[1][699].CreatedAt, kStart + 9 * kSecond);
  EXPECT_EQ(origins[1], origins[0]);
}

TEST(NginxFollow, MissingFileOrOneThatIsNoLogIsAnError) {
  test::TempDir dir;
  Harness h;
  const struct {
    std::string path, error;
  } cases[] = {
      {dir.file("missing.log"), dir.file("missing.log") + ": No such file or directory"},
      {dir.path(), dir.path() + ": not a regular file or a named pipe"},
      {"/dev/zero", "/dev/zero: not a regular file or a named pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    util::Status s = nginxLogCapture(h.context(), c.path, kFormat);
    ASSERT_FALSE(s.isOk());
    EXPECT_EQ(s.message(), c.error);
  }
}

// Collects what a dead-letter queue publishes.
class Letters {
 public:
  std::vector<std::string> wait(size_t n) {
    test::waitUntil([&] { return queue.sent() >= n; });
    std::lock_guard lock(mutex_);
    return docs_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> docs_;  // guarded by mutex_

 public:
  util::DeadLetterQueue queue{"dead", [this](std::string_view subject, std::string_view json) {
                                EXPECT_EQ(subject, "dead");
                                std::lock_guard lock(mutex_);
                                docs_.emplace_back(json);
                                return util::Status::ok();
                              }};
};

TEST(NginxReplay, LinesThatBecomeNoRecordAreDeadLettersByLineNumber) {
  test::TempDir dir;
  Harness h;
  std::string no_request = line("15/Dec/2026:12:00:01 +0000");
  no_request.replace(no_request.find("GET / HTTP/1.1"), 14, "\\x16\\x03");
  const std::string path = dir.write(
      "access.log", line("15/Dec/2026:12:00:00 +0000", "/1") + "\n" + "no line of the format\n" +
                        no_request + "\n" + line("15/Dec/2026:12:00:02 +0000", "/2") + "\n" +
                        line("31/Feb/2026:12:00:02 +0000", "/3") + "\n");
  Letters letters;
  ASSERT_TRUE(nginxLogReplay(h.context(), path, kFormat, &letters.queue).isOk());
  EXPECT_EQ(urls(h.records()), (std::vector<std::string>{"/1", "/2"}));
  const std::string format_text = buildNginxPattern(kFormat)->text();
  EXPECT_EQ(letters.wait(3),
            (std::vector<std::string>{
                util::DeadLetterQueue::toJSON(path, 2,
                                              "access log line 'no line of the format' does not "
                                              "match given format '" +
                                                  format_text + "'",
                                              "no line of the format"),
                util::DeadLetterQueue::toJSON(path, 3, "reqData is too short: 0 instead of 4",
                                              no_request),
                util::DeadLetterQueue::toJSON(
                    path, 5, "parsing time \"31/Feb/2026:12:00:02 +0000\": day out of range",
                    line("31/Feb/2026:12:00:02 +0000", "/3")),
            }));
}

TEST(NginxFollow, DeadLettersCarryTheByteOffsetAndLongLinesAreCut) {
  test::TempDir dir;
  Harness h;
  h.config.MaxLineBytes = 300;
  const std::string old_line = line("10/Oct/2000:13:55:30 -0700", "/old") + "\n";
  const std::string path = dir.write("access.log", old_line);
  Letters letters;
  std::jthread source = h.start(
      [&] { EXPECT_TRUE(nginxLogCapture(h.context(), path, kFormat, &letters.queue).isOk()); });
  std::string appended;
  auto append = [&](const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "a");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    appended += text;
  };
  ASSERT_TRUE(test::waitUntil([&] {
    append(line("10/Oct/2000:13:55:36 -0700", "/probe") + "\n");
    return test::waitUntil([&] { return !h.records().empty(); }, 100ms);
  }));
  const size_t bad_at = old_line.size() + appended.size();
  append("bad\n");
  const size_t long_at = old_line.size() + appended.size();
  const std::string long_line = line("10/Oct/2000:13:55:36 -0700", "/" + std::string(1000, 'l'));
  append(long_line + "\n");
  append(line("10/Oct/2000:13:55:36 -0700", "/after") + "\n");
  ASSERT_TRUE(test::waitUntil([&] { return h.records().back().Url == "/after"; }));
  // Probes written before the follower opened the file are not counted among its lines.
  auto cutMessage = [&](size_t number) {
    return path + ": line at byte offset " + std::to_string(long_at) + " (line " +
           std::to_string(number) + " since following began) is " +
           std::to_string(long_line.size()) +
           " bytes long, more than -max-line-bytes allows (300): dropped";
  };
  const std::string format_text = buildNginxPattern(kFormat)->text();
  const std::vector<std::string> got = letters.wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            util::DeadLetterQueue::toJSON(
                path, static_cast<int64_t>(bad_at),
                "access log line 'bad' does not match given format '" + format_text + "'", "bad"));
  size_t number = 1;
  while (number < 100 &&
         got[1] != util::DeadLetterQueue::toJSON(path, static_cast<int64_t>(long_at),
                                                 cutMessage(number), long_line.substr(0, 300))) {
    ++number;
  }
  EXPECT_LT(number, 100u) << got[1];
  const auto log = h.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [&](const std::string& l) {
                            return l.find(cutMessage(number)) != std::string::npos;
                          }),
            1);
}

TEST(NginxFollow, CheckAtTheStartReadsTheLastLinesAlreadyThere) {
  test::TempDir dir;
  Harness h;
  std::string content = "a first line that does not match\n";
  for (int i = 0; i < 1000; ++i) content += line("10/Oct/2000:13:55:30 -0700") + "\n";
  content += "bad\n";
  const std::string path = dir.write("access.log", content);
  std::jthread source =
      h.start([&] { EXPECT_TRUE(nginxLogCapture(h.context(), path, kFormat).isOk()); });
  ASSERT_TRUE(test::waitUntil([&] { return !h.log().empty(); }));
  EXPECT_EQ(
      h.log()[0].substr(test::LogCapture::kPrefixSize),
      "format check: 999 of 1000 lines match; line 1000 of the last 1000 (starting at offset " +
          std::to_string(content.size() - 4) +
          " of the file): at byte 4, expected \" \" (ending $remote_addr, which starts at "
          "byte 1), found the end of the line\n");
}

TEST(NginxFollow, AppendedLinesBecomeRecordsWithTheirLoggedTime) {
  test::TempDir dir;
  Harness h;
  const std::string path =
      dir.write("access.log", line("10/Oct/2000:13:55:30 -0700", "/old") + "\n");
  std::jthread source =
      h.start([&] { EXPECT_TRUE(nginxLogCapture(h.context(), path, kFormat).isOk()); });
  // The source starts at the end of the file; probe until it is following.
  int probes = 0;
  ASSERT_TRUE(test::waitUntil([&] {
    FILE* f = std::fopen(path.c_str(), "a");
    std::fprintf(f, "%s\n",
                 line("10/Oct/2000:13:55:36 -0700", "/probe" + std::to_string(probes++)).c_str());
    std::fclose(f);
    return !h.records().empty();
  }));
  const size_t before = h.records().size();
  FILE* f = std::fopen(path.c_str(), "a");
  std::fprintf(f, "%s\n", line("10/Oct/2000:13:55:36 -0700", "/new").c_str());
  std::fclose(f);
  ASSERT_TRUE(test::waitUntil(
      [&] { return h.records().size() > before && h.records().back().Url == "/new"; }));
  for (const auto& r : h.records()) {
    EXPECT_NE(r.Url, "/old");
    EXPECT_EQ(r.CreatedAt, 971211336 * kSecond);
  }
}

// A real nginx on a loopback port, with its own prefix and a custom log_format.
class RealNginx {
 public:
  static constexpr char kLogFormat[] =
      R"($remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent )"
      R"("$http_referer" "$http_user_agent" "$http_x_forwarded_for" $request_time)";

  explicit RealNginx(const test::TempDir& dir) : dir_(dir), port_(test::freePort()) {
    std::filesystem::create_directories(dir.file("tmp"));
    const std::string conf = dir.write(
        "nginx.conf",
        "daemon off;\nworker_processes 1;\npid " + dir.file("nginx.pid") + ";\n" + "error_log " +
            dir.file("error.log") + ";\nevents { worker_connections 64; }\n" +
            "http {\n  log_format doz '" + kLogFormat + "';\n" + "  access_log " +
            dir.file("access.log") + " doz;\n" + "  client_body_temp_path " + dir.file("tmp") +
            ";\n  proxy_temp_path " + dir.file("tmp") + ";\n  fastcgi_temp_path " +
            dir.file("tmp") + ";\n  uwsgi_temp_path " + dir.file("tmp") + ";\n  scgi_temp_path " +
            dir.file("tmp") + ";\n" + "  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
            ";\n" + "    location / { return 200 \"ok\\n\"; }\n  }\n}\n");
    process_ = std::make_unique<test::BackgroundProcess>(std::vector<std::string>{
        test::findProgram("nginx"), "-p", dir.path(), "-e", dir.file("error.log"), "-c", conf});
    ready_ = test::waitUntil([&] { return test::canConnect("127.0.0.1", port_); }, 10s);
  }
  bool ready() const { return ready_; }
  std::string err() const { return process_->err() + test::readWholeFile(dir_.file("error.log")); }
  pid_t pid() const { return process_->pid(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  const test::TempDir& dir_;
  int port_;
  bool ready_ = false;
  std::unique_ptr<test::BackgroundProcess> process_;
};

TEST(NginxFollow, RealNginxWithRotationDeliversEveryRequestOnce) {
  if (!test::haveProgram("nginx") || !test::haveProgram("curl")) {
    GTEST_SKIP() << "nginx or curl is not installed";
  }
  test::TempDir dir;
  RealNginx nginx(dir);
  if (!nginx.ready()) {
    if (geteuid() != 0) GTEST_SKIP() << "nginx cannot run as this user: " << nginx.err();
    FAIL() << "nginx did not start: " << nginx.err();
  }
  Harness h;
  h.config.HostName = "sensor.example";
  const std::string log = dir.file("access.log");
  std::jthread source = h.start([&] {
    util::Status s = nginxLogCapture(h.context(), log, RealNginx::kLogFormat);
    EXPECT_TRUE(s.isOk()) << s.message();
  });
  auto get = [&](const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-A", "agent" + path};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(nginx.url(path));
    ASSERT_EQ(test::runProcess(argv).exit_code, 0);
  };
  // The source starts at the end of the log: probe until it follows.
  int probes = 0;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        get("/probe" + std::to_string(probes++));
        return !h.records().empty();
      },
      20s));
  const int64_t t0 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::map<std::string, std::vector<std::string>> sent;  // path -> extra curl arguments
  auto send = [&](const std::string& path, std::vector<std::string> extra) {
    get(path, extra);
    sent[path] = std::move(extra);
  };
  for (int i = 0; i < 10; ++i) {
    send("/before/" + std::to_string(i) + "?q=" + std::to_string(i),
         {"-e", "http://ref.example/" + std::to_string(i)});
  }
  send("/post", {"-X", "POST", "-d", "x=1"});
  send("/xff", {"-H", "X-Forwarded-For: 203.0.113.9, 10.0.0.1"});
  // Rotation: move the log away; nginx keeps writing to the moved file until it reopens.
  std::filesystem::rename(log, dir.file("access.log.1"));
  for (int i = 0; i < 5; ++i) send("/moved/" + std::to_string(i), {});
  ASSERT_EQ(::kill(nginx.pid(), SIGUSR1), 0);  // what `nginx -s reopen` sends
  ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(log); }));
  for (int i = 0; i < 10; ++i) send("/after/" + std::to_string(i), {"-H", "Accept: */*"});

  auto matching = [&] {
    size_t n = 0;
    for (const auto& r : h.records()) n += sent.count(r.Url);
    return n;
  };
  ASSERT_TRUE(test::waitUntil([&] { return matching() >= sent.size(); }, 20s))
      << "got " << matching() << " of " << sent.size() << "\n"
      << nginx.err();
  std::map<std::string, int> seen;
  for (const auto& r : h.records()) {
    if (r.Url.rfind("/probe", 0) == 0) continue;
    ++seen[r.Url];
    SCOPED_TRACE(r.Url);
    ASSERT_TRUE(sent.count(r.Url)) << "unexpected record";
    EXPECT_EQ(r.Method, r.Url == "/post" ? "POST" : "GET");
    EXPECT_EQ(r.Protocol, "HTTP/1.1");
    EXPECT_EQ(r.Host, "sensor.example");
    EXPECT_EQ(r.UserAgent, "agent" + r.Url);
    const std::string client = r.Url == "/xff" ? "203.0.113.9" : "127.0.0.1";
    EXPECT_EQ(r.IpSrc, client);
    EXPECT_EQ(r.Source, client);
    EXPECT_EQ(r.Origin, client);
    if (r.Url.rfind("/before/", 0) == 0) {
      EXPECT_EQ(r.Referer, "http://ref.example/" + r.Url.substr(8, 1));
    } else {
      EXPECT_EQ(r.Referer, "-");
    }
    // $time_local has whole seconds.
    EXPECT_GE(r.CreatedAt, t0 - kSecond);
    EXPECT_LE(r.CreatedAt, t0 + 120 * kSecond);
  }
  for (const auto& [path, extra] : sent) EXPECT_EQ(seen[path], 1) << path;
  EXPECT_EQ(seen.size(), sent.size());
}

}  // namespace
}  // namespace doz::logs
