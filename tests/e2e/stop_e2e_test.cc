// Stopping the sensor from outside: SIGTERM ends the source, lets what was handed over leave,
// and exits 0; a second signal ends it at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <thread>

#include "support/nats_server.h"
#include "support/nats_subscriber.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace doz::test {
namespace {

constexpr char kFormat[] = R"($remote_addr - $remote_user [$time_local] "$request" $status)";

std::string logLine(int n, const std::string& time) {
  return "192.0.2.1 - - [" + time + "] \"GET /r/" + std::to_string(n) + " HTTP/1.1\" 200\n";
}

// The number in "stopped: N records handed over, M of them not delivered in time".
long long handedOver(const std::string& log, long long* not_delivered) {
  std::smatch m;
  static const std::regex kStopped(R"(stopped: (\d+) records handed over, (\d+) of them)");
  if (!std::regex_search(log, m, kStopped)) return -1;
  *not_delivered = std::stoll(m[2]);
  return std::stoll(m[1]);
}

TEST(Stop, SigtermInTheMiddleOfAReplayBurstLosesNothingHandedOver) {
  const std::string url = sharedNatsURL();
  const std::string subject = "stop.burst";
  NatsSubscriber sub(url, subject);
  ASSERT_TRUE(sub.ok());
  TempDir dir;
  std::string log;
  constexpr int kLines = 200'000;
  for (int i = 0; i < kLines; ++i) log += logLine(i, "15/Dec/2026:10:00:00 +0000");
  log += logLine(kLines, "15/Dec/2026:15:00:00 +0000");  // hours later: the replay waits
  const std::string path = dir.write("access.log", log);

  BackgroundProcess sensor({builtProgram("dozorovudid"), "-nats-url", url, "-nats-queue", subject,
                            "-nginx-replay", path, "-nginx-format", kFormat});
  ASSERT_TRUE(waitUntil([&] { return sub.count() > 0; }, std::chrono::seconds(20))) << sensor.err();
  EXPECT_EQ(sensor.stop(SIGTERM, std::chrono::seconds(20)), 0) << sensor.err();
  long long not_delivered = -1;
  const long long sent = handedOver(sensor.err(), &not_delivered);
  ASSERT_GT(sent, 0) << sensor.err();
  EXPECT_EQ(not_delivered, 0);
  EXPECT_EQ(sub.waitFor(static_cast<size_t>(sent)).size(), static_cast<size_t>(sent))
      << "every record handed over before the stop arrives";
  EXPECT_LE(sent, kLines) << "the line hours later was not sent early";
}

TEST(Stop, SigtermEndsAnHoursLongReplayWait) {
  const std::string url = sharedNatsURL();
  const std::string subject = "stop.wait";
  NatsSubscriber sub(url, subject);
  ASSERT_TRUE(sub.ok());
  TempDir dir;
  const std::string path = dir.write("access.log", logLine(1, "15/Dec/2026:10:00:00 +0000") +
                                                       logLine(2, "15/Dec/2026:15:00:00 +0000"));
  const std::vector<std::string> argv = {builtProgram("dozorovudid"),
                                         "-nats-url",
                                         url,
                                         "-nats-queue",
                                         subject,
                                         "-nginx-replay",
                                         path,
                                         "-nginx-format",
                                         kFormat};
  {
    BackgroundProcess sensor(argv);
    ASSERT_EQ(sub.waitFor(1).size(), 1u) << sensor.err();
    EXPECT_EQ(sensor.stop(SIGTERM, std::chrono::seconds(10)), 0) << sensor.err();
    EXPECT_NE(sensor.err().find("stopped: 1 records handed over, 0 of them"), std::string::npos)
        << sensor.err();
  }
}

// The log is written in batches; a stop must not lose what was logged before it.
TEST(Stop, LinesLoggedBeforeSigtermAreAllWrittenWholeAndInOrder) {
  const std::string url = sharedNatsURL();
  const std::string subject = "stop.log";
  NatsSubscriber sub(url, subject);
  ASSERT_TRUE(sub.ok());
  TempDir dir;
  constexpr int kBadLines = 3000;
  std::string log;
  for (int i = 0; i < kBadLines; ++i) log += "not an access log line " + std::to_string(i) + "\n";
  log += logLine(1, "15/Dec/2026:10:00:00 +0000");
  log += logLine(2, "15/Dec/2026:15:00:00 +0000");  // hours later: the replay waits
  const std::string path = dir.write("access.log", log);
  BackgroundProcess sensor({builtProgram("dozorovudid"), "-nats-url", url, "-nats-queue", subject,
                            "-nginx-replay", path, "-nginx-format", kFormat});
  ASSERT_EQ(sub.waitFor(1).size(), 1u) << sensor.err();
  ASSERT_EQ(sensor.stop(SIGTERM, std::chrono::seconds(10)), 0) << sensor.err();

  const std::string err = sensor.err();
  static const std::regex kLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  int next = 0;
  std::string last;
  size_t start = 0;
  while (start < err.size()) {
    const size_t end = err.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the log ends inside a line";
    const std::string line = err.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << "not a whole log line: " << line;
    last = m[1];
    const std::string expected = "access log line 'not an access log line " + std::to_string(next) +
                                 "' does not match given format";
    if (last.rfind("access log line 'not an access log line ", 0) == 0) {
      ASSERT_EQ(last.rfind(expected, 0), 0u) << "line " << next << " lost or out of order";
      ++next;
    }
  }
  EXPECT_EQ(next, kBadLines);
  EXPECT_EQ(last.rfind("stopped: 1 records handed over", 0), 0u) << last;
}

// A drain that cannot finish (the server is paused) is cut short by a second signal.
TEST(Stop, SecondSignalEndsTheProcessAtOnce) {
  NatsServer server;
  ASSERT_TRUE(server.ready());
  NatsSubscriber sub(server.url(), "stop.second");
  ASSERT_TRUE(sub.ok());
  TempDir dir;
  std::string log;
  for (int i = 0; i < 1000; ++i) log += logLine(i, "15/Dec/2026:10:00:00 +0000");
  log += logLine(1000, "15/Dec/2026:15:00:00 +0000");
  const std::string path = dir.write("access.log", log);
  BackgroundProcess sensor({builtProgram("dozorovudid"), "-nats-url", server.url(), "-nats-queue",
                            "stop.second", "-nginx-replay", path, "-nginx-format", kFormat});
  ASSERT_TRUE(waitUntil([&] { return sub.count() > 0; })) << sensor.err();
  ::kill(server.pid(), SIGSTOP);  // the flush at the stop now waits for its 5 s bound
  ASSERT_TRUE(waitUntil([&] { return allThreadsStopped(server.pid()); }));
  // Signals sent close together may merge into one, so keep signalling: the run must end by
  // the signal itself well before the drain's bound would have let it exit 0.
  int status = -1;
  for (int i = 0; i < 15 && status < 0; ++i) {
    ::kill(sensor.pid(), SIGTERM);
    status = sensor.wait(std::chrono::milliseconds(200));
  }
  ::kill(server.pid(), SIGCONT);
  EXPECT_EQ(status, 128 + SIGTERM) << sensor.err();
}

}  // namespace
}  // namespace doz::test
