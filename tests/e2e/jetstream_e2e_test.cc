// Acknowledged delivery through JetStream, end to end: the built sensor against real
// nats-server processes (one node, or a three-node cluster), checking what the stream holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "e2e/access_log_lines.h"
#include "record/request.h"
#include "support/jetstream_reader.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace doz::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> sensorArgs(const std::string& url, const std::string& stream,
                                    std::vector<std::string> more) {
  std::vector<std::string> argv = {builtProgram("dozorovudid"),
                                   "-nats-url",
                                   url,
                                   "-nats-queue",
                                   "requests",
                                   "-nats-stream",
                                   stream,
                                   "-nginx-format",
                                   kFormat};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// The stream holds the lines 0 .. count-1 each exactly once, each under an id of its own.
void expectEachLineOnce(const std::vector<StoredMessage>& stored, int count) {
  std::set<std::string> ids;
  std::map<std::string, int> seen;
  for (const StoredMessage& m : stored) {
    ids.insert(m.id);
    record::Request r;
    const auto* bytes = reinterpret_cast<const uint8_t*>(m.data.data());
    ASSERT_TRUE(r.Unmarshal(std::span<const uint8_t>(bytes, m.data.size())));
    ++seen[r.Url];
  }
  EXPECT_EQ(stored.size(), static_cast<size_t>(count));
  EXPECT_EQ(ids.size(), stored.size()) << "every message has an id of its own";
  int missing = 0, repeated = 0;
  for (int i = 0; i < count; ++i) {
    const auto it = seen.find("/r/" + std::to_string(i));
    if (it == seen.end()) {
      ++missing;
    } else if (it->second > 1) {
      ++repeated;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
}

// The client port of the cluster node the process is connected to, or -1.
int connectedNode(NatsCluster& cluster, pid_t pid) {
  for (int port : connectedPorts(pid)) {
    const int node = cluster.nodeOfPort(port);
    if (node >= 0) return node;
  }
  return -1;
}

TEST(JetStreamRun, StartUpRefusalsEndWithStatusOne) {
  TempDir dir;
  NatsServer with_js(0, jetStreamArgs(dir.file("js")));
  NatsServer without_js;
  ASSERT_TRUE(with_js.ready());
  ASSERT_TRUE(without_js.ready());
  JetStreamReader reader(with_js.url());
  ASSERT_TRUE(reader.addStream("OTHER", "other.>"));
  const std::string log = dir.write("access.log", logLines(0, 3));
  struct Case {
    const char* fault;
    std::vector<std::string> argv;
    const char* expected;
  };
  const Case cases[] = {
      {"server without JetStream", sensorArgs(without_js.url(), "S", {"-nginx-replay", log}),
       "has no JetStream"},
      {"stream that does not take the subject",
       sensorArgs(with_js.url(), "OTHER", {"-nginx-replay", log}),
       "stream OTHER does not take the subject requests"},
      {"together with the RPC sink",
       sensorArgs(with_js.url(), "S", {"-nginx-replay", log, "-rpc-address", "127.0.0.1:1"}),
       "-nats-stream cannot be used with -rpc-address"},
      {"together with the log service",
       sensorArgs(with_js.url(), "S",
                  {"-nginx-replay", log, "-access-watch-key", "k", "-log-service-url",
                   "https://127.0.0.1:1"}),
       "-nats-stream cannot be used with -access-watch-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const RunResult run = runProcess(c.argv, "", 30s);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
  }
  EXPECT_EQ(reader.messages("S"), -1) << "no stream is made when the start is refused";
}

// The node the sensor is connected to dies in the middle of a replay and comes back later:
// the client moves to another node, and the three-replica stream ends with every line once.
TEST(JetStreamRun, ClusterNodeKilledMidReplayEveryLineOnce) {
  constexpr int kLines = 200'000;
  TempDir dir;
  NatsCluster cluster(dir.path());
  ASSERT_TRUE(cluster.ready());
  const std::string log = dir.write("access.log", logLines(0, kLines));
  BackgroundProcess sensor(
      sensorArgs(cluster.urls(), "CLUSTER", {"-nats-stream-replicas", "3", "-nginx-replay", log}));
  int victim = -1;
  ASSERT_TRUE(waitUntil([&] { return (victim = connectedNode(cluster, sensor.pid())) >= 0; }, 30s))
      << sensor.err();
  std::string others;
  for (int i = 0; i < NatsCluster::kNodes; ++i) {
    if (i != victim) others += (others.empty() ? "" : ",") + cluster.node(i).url();
  }
  JetStreamReader reader(others);
  ASSERT_TRUE(reader.ok());
  // The window of unacknowledged records is far smaller than what is left: mid-replay.
  const int64_t before = reader.waitForMessages("CLUSTER", kLines / 5, 120s);
  ASSERT_GE(before, kLines / 5) << sensor.err();
  cluster.node(victim).stop(SIGKILL);
  // Records keep arriving through another node.
  EXPECT_GE(reader.waitForMessages("CLUSTER", std::min<int64_t>(before + 10'000, kLines), 120s),
            std::min<int64_t>(before + 10'000, kLines))
      << sensor.err();
  ASSERT_TRUE(cluster.node(victim).start());
  EXPECT_EQ(sensor.wait(180s), 0) << sensor.err();
  EXPECT_EQ(reader.waitForMessages("CLUSTER", kLines, 60s), kLines);
  expectEachLineOnce(reader.readAll("CLUSTER"), kLines);
}

// A followed log with a kept position: lines written while the sensor is away, and a
// rotation in that time, are read on the next start; nothing twice. `stop_signal` is how
// the first run ends.
void followAcrossRestartAndRotation(int stop_signal) {
  TempDir dir;
  NatsServer server(0, jetStreamArgs(dir.file("js")));
  ASSERT_TRUE(server.ready());
  const std::string log = dir.file("access.log");
  append(log, "198.51.100.1 - - [15/Dec/2026:09:00:00 +0000] \"GET /before HTTP/1.1\" 200\n");
  const auto argv =
      sensorArgs(server.url(), "FOLLOW", {"-nginx-log", log, "-state-file", dir.file("position")});
  JetStreamReader reader(server.url());
  {
    BackgroundProcess first(argv);
    ASSERT_TRUE(
        waitUntil([&] { return first.err().find("from its end") != std::string::npos; }, 30s))
        << first.err();
    append(log, logLines(0, 100));
    ASSERT_EQ(reader.waitForMessages("FOLLOW", 100), 100) << first.err();
    const int status = first.stop(stop_signal, 20s);
    EXPECT_EQ(status, stop_signal == SIGKILL ? 128 + SIGKILL : 0) << first.err();
  }
  // While the sensor is away: more lines, then the log is rotated by rename and create.
  append(log, logLines(100, 200));
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  append(log, logLines(200, 300));
  BackgroundProcess second(argv);
  ASSERT_TRUE(
      waitUntil([&] { return second.err().find("was rotated to") != std::string::npos; }, 30s))
      << second.err();
  EXPECT_EQ(reader.waitForMessages("FOLLOW", 300), 300) << second.err();
  append(log, logLines(300, 350));
  EXPECT_EQ(reader.waitForMessages("FOLLOW", 350), 350) << second.err();
  EXPECT_EQ(second.stop(SIGTERM, 20s), 0) << second.err();
  expectEachLineOnce(reader.readAll("FOLLOW"), 350);
}

TEST(JetStreamRun, FollowWithStateFileAcrossSigtermAndRotationEveryLineOnce) {
  followAcrossRestartAndRotation(SIGTERM);
}

// After SIGKILL the saved position may lag behind: the lines after it are sent again and
// the stream drops them as duplicates.
TEST(JetStreamRun, FollowWithStateFileAcrossSigkillAndRotationEveryLineOnce) {
  followAcrossRestartAndRotation(SIGKILL);
}

// The server is away for 30 s while lines keep coming, more than the window of
// unacknowledged records: reading pauses, and resumes by itself once the server is back.
TEST(JetStreamRun, ServerAwayDuringFollowLosesNothing) {
  TempDir dir;
  NatsServer server(0, jetStreamArgs(dir.file("js")));
  ASSERT_TRUE(server.ready());
  const std::string log = dir.file("access.log");
  append(log, "");
  BackgroundProcess sensor(
      sensorArgs(server.url(), "AWAY", {"-nginx-log", log, "-state-file", dir.file("position")}));
  ASSERT_TRUE(
      waitUntil([&] { return sensor.err().find("from its end") != std::string::npos; }, 30s))
      << sensor.err();
  {
    JetStreamReader reader(server.url());
    append(log, logLines(0, 100));
    ASSERT_EQ(reader.waitForMessages("AWAY", 100), 100) << sensor.err();
  }
  server.stop();
  append(log, logLines(100, 5100));
  std::this_thread::sleep_for(30s);  // the outage itself, not a wait for a result
  ASSERT_TRUE(server.start());
  JetStreamReader reader(server.url());
  EXPECT_EQ(reader.waitForMessages("AWAY", 5100, 150s), 5100) << sensor.err();
  append(log, logLines(5100, 5110));
  EXPECT_EQ(reader.waitForMessages("AWAY", 5110), 5110) << sensor.err();
  EXPECT_TRUE(sensor.running());
  EXPECT_EQ(sensor.stop(SIGTERM, 20s), 0) << sensor.err();
  expectEachLineOnce(reader.readAll("AWAY"), 5110);
}

}  // namespace
}  // namespace doz::test
