#include "logs/apache_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/process.h"
#include "support/source_harness.h"
#include "support/temp_dir.h"

namespace doz::logs {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// The manual clock starts here; replayed lines are stamped relative to it.
constexpr int64_t kStart = 1'700'000'000 * kSecond;

// A source context whose records land in a vector, on a manual clock.
struct Harness : test::SourceHarness {
  Harness() : SourceHarness(kStart) {}
};

std::string combined(const std::string& time, const std::string& path) {
  return "192.0.2.1 - - [" + time + "] \"GET " + path + " HTTP/1.1\" 200 12 \"-\" \"agent\"\n";
}

TEST(ApacheReplay, KeepsTheLoggedSpacingAndStampsTheDueTimes) {
  test::TempDir dir;
  std::string log = "garbage that is no log line\n" +
                    combined("10/Oct/2000:12:00:00 +0000", "/first") +
                    combined("10/Oct/2000:12:00:05 +0000", "/second") +
                    combined("10/Oct/2000:11:59:00 +0000", "/back-in-time") +
                    combined("10/Oct/2000:12:00:10 +0000", "/third") +
                    "host:1.1.1.1\ttime:10/Oct/2000:12:00:10 +0000\treq:GET /ltsv HTTP/1.1\n" +
                    combined("10/Xyz/2000:12:00:10 +0000", "/unreadable-time");
  Harness h;
  ASSERT_TRUE(apacheLogReplay(h.context(), dir.write("access.log", log)).isOk());
  ASSERT_EQ(h.records().size(), 5u);
  EXPECT_EQ(h.records()[0].Url, "/first");
  EXPECT_EQ(h.records()[0].CreatedAt, kStart) << "the dropped first line set no offset";
  EXPECT_EQ(h.records()[1].CreatedAt, kStart + 5 * kSecond);
  EXPECT_EQ(h.records()[2].Url, "/back-in-time");
  EXPECT_EQ(h.records()[2].CreatedAt, kStart - 60 * kSecond);
  EXPECT_EQ(h.records()[3].CreatedAt, kStart + 10 * kSecond);
  EXPECT_EQ(h.records()[4].Url, "/unreadable-time") << "the LTSV line failed the chosen reader";
  EXPECT_EQ(h.records()[4].CreatedAt, kStart + 10 * kSecond) << "sent at once, stamped now";
  EXPECT_EQ(h.manual_clock.totalSlept(), 10 * kSecond);
  EXPECT_EQ(h.count.load(), 5u);
}

// A sink that de-duplicates gets each record named by its file and line offset.
TEST(ApacheReplay, RecordsAreNamedByTheirLineForASinkThatAsks) {
  test::TempDir dir;
  const std::string first = combined("10/Oct/2000:12:00:00 +0000", "/a");
  const std::string path = dir.write(
      "access.log", first + "no log line\n" + combined("10/Oct/2000:12:00:00 +0000", "/b"));
  Harness h;
  h.sink.wants_origin = true;
  ASSERT_TRUE(apacheLogReplay(h.context(), path).isOk());
  const std::vector<std::string> origins = h.sink.origins();
  ASSERT_EQ(origins.size(), 2u);
  EXPECT_TRUE(origins[0].ends_with(":0")) << origins[0];
  EXPECT_TRUE(origins[1].ends_with(":" + std::to_string(first.size() + 12))) << origins[1];
}

TEST(ApacheReplay, LtsvForwardedForFollowsTheSetting) {
  test::TempDir dir;
  std::string path =
      dir.write("ltsv.log",
                "host:10.0.0.1\ttime:[10/Oct/2000:12:00:00 +0000]\treq:GET /x HTTP/1.1\t"
                "forwardedfor:203.0.113.9, 10.0.0.7\r\n");
  for (bool use : {true, false}) {
    SCOPED_TRACE(use);
    Harness h;
    h.config.UseXForwardedAsSource = use;
    ASSERT_TRUE(apacheLogReplay(h.context(), path).isOk());
    ASSERT_EQ(h.records().size(), 1u);
    EXPECT_EQ(h.records()[0].Source, use ? "203.0.113.9" : "10.0.0.1");
    EXPECT_EQ(h.records()[0].XForwardedFor, "203.0.113.9, 10.0.0.7");
  }
}

TEST(ApacheSources, MissingFileOrOneThatIsNoLogFailsWithPathAndReason) {
  test::TempDir dir;
  const struct {
    std::string path, error;
  } cases[] = {
      {"/nonexistent/access.log", "/nonexistent/access.log: No such file or directory"},
      {dir.path(), dir.path() + ": not a regular file or a named pipe"},
      {"/dev/zero", "/dev/zero: not a regular file or a named pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Harness h;
    auto replay = apacheLogReplay(h.context(), c.path);
    ASSERT_FALSE(replay.isOk());
    EXPECT_EQ(replay.message(), c.error);
    auto follow = apacheLogCapture(h.context(), c.path);
    ASSERT_FALSE(follow.isOk());
    EXPECT_EQ(follow.message(), c.error);
  }
}

TEST(ApacheReplay, LinesThatBecomeNoRecordAreDeadLettersAndTheStartCheckSaysSo) {
  test::TempDir dir;
  const std::string garbage = "garbage that is no log line";
  const std::string tls =
      R"(192.0.2.1 - - [10/Oct/2000:12:00:01 +0000] "\x16\x03\x01" 400 226 "-" "-")";
  const std::string ltsv = "host:1.1.1.1\ttime:10/Oct/2000:12:00:10 +0000\treq:GET /ltsv HTTP/1.1";
  const std::string path = dir.write(
      "access.log", garbage + "\n" + combined("10/Oct/2000:12:00:00 +0000", "/first") + tls + "\n" +
                        ltsv + "\n" + combined("10/Oct/2000:12:00:02 +0000", "/last"));
  std::mutex mutex;
  std::vector<std::string> docs;  // guarded by mutex
  util::DeadLetterQueue letters("dead", [&](std::string_view, std::string_view json) {
    std::lock_guard lock(mutex);
    docs.emplace_back(json);
    return util::Status::ok();
  });
  Harness h;
  test::LogCapture log;
  ASSERT_TRUE(apacheLogReplay(h.context(), path, &letters).isOk());
  ASSERT_TRUE(letters.drain(std::chrono::seconds(10)));
  EXPECT_EQ(h.records().size(), 2u);
  std::lock_guard lock(mutex);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0], util::DeadLetterQueue::toJSON(
                         path, 1, "failed to parse apachelog (not matched): " + garbage, garbage));
  EXPECT_EQ(docs[1], util::DeadLetterQueue::toJSON(
                         path, 3,
                         "failed to parse apachelog (invalid request): " + tls +
                             ": invalid request: x16x03x01",  // the reader unescapes \x
                         tls));
  EXPECT_EQ(docs[2], util::DeadLetterQueue::toJSON(
                         path, 4, "failed to parse apachelog (not matched): " + ltsv, ltsv));
  const auto messages = log.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0],
            "format check: 3 of 5 lines match (1 rejected as invalid requests); log format "
            "guess: Apache; line 1: at byte 20, expected \"[\" (before the time), found \"l\"\n");
}

TEST(ApacheFollow, PublishesOnlyAppendedLinesAndKeepsTheChosenReader) {
  test::TempDir dir;
  std::string path = dir.write("access.log", combined("10/Oct/2000:12:00:00 +0000", "/old"));
  Harness h;
  std::jthread source = h.start([&] { EXPECT_TRUE(apacheLogCapture(h.context(), path).isOk()); });
  // The follower starts at the end of the file: append probe lines until one comes through.
  auto append = [&](const std::string& text) {
    std::ofstream out(path, std::ios::app);
    out << text << std::flush;
  };
  ASSERT_TRUE(test::waitUntil([&] {
    append(combined("10/Oct/2000:12:00:00 +0000", "/probe"));
    return test::waitUntil([&] { return h.sink.size() > 0; }, std::chrono::milliseconds(100));
  }));
  size_t probes = h.sink.size();
  append("vhost:80 " + combined("10/Oct/2000:12:00:01 +0000", "/new1"));
  append("host:1.1.1.1\ttime:10/Oct/2000:12:00:10 +0000\treq:GET /ltsv HTTP/1.1\n");
  append(combined("10/Oct/2000:12:00:02 +0000", "/new2"));
  // Probes still in flight may land first; wait for the last real line.
  ASSERT_TRUE(test::waitUntil([&] {
    const auto records = h.records();
    return !records.empty() && records.back().Url == "/new2";
  }));
  source.request_stop();
  source.join();
  std::vector<record::Request> real;
  for (auto& r : h.records()) {
    EXPECT_NE(r.Url, "/old") << "a line that was there at the start";
    if (r.Url != "/probe") real.push_back(r);
  }
  EXPECT_GE(probes, 1u);
  ASSERT_EQ(real.size(), 2u) << "the LTSV line fails the chosen Apache reader";
  EXPECT_EQ(real[0].Url, "/new1");
  EXPECT_EQ(real[0].Host, "vhost");
  EXPECT_EQ(real[0].CreatedAt, 971179201 * kSecond);
  EXPECT_EQ(real[1].Url, "/new2");
  // Every line read is counted; the LTSV line, which became no record, also as unparsed.
  const pipeline::Metrics& m = h.metrics;
  EXPECT_EQ(m.log_lines.get(), h.records().size() + 1);
  EXPECT_EQ(m.log_lines_unparsed.get(), 1u);
  EXPECT_GT(m.log_bytes_read.get(), 0u);
}

}  // namespace
}  // namespace doz::logs
