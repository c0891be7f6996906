// Reloading the configuration file on SIGHUP, end to end: the built sensor follows a log
// that a writer thread appends to at about 1,000 lines a second, against a real nats-server,
// and is sent SIGHUP after its file changed or broke.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "e2e/access_log_lines.h"
#include "record/request.h"
#include "support/http_client.h"
#include "support/jetstream_reader.h"
#include "support/nats_server.h"
#include "support/nats_subscriber.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace doz::test {
namespace {

using namespace std::chrono_literals;

// Appends line 0, 1, 2, ... to the log, ten every 10 ms, until it is destroyed.
class LineWriter {
 public:
  explicit LineWriter(std::string path)
      : path_(std::move(path)), thread_([this](std::stop_token stop) { write(stop); }) {}
  ~LineWriter() { finish(); }
  // Stops writing; returns how many lines were written.
  int finish() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return written_.load();
  }
  int written() const { return written_.load(); }

 private:
  void write(std::stop_token stop) {
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      std::string text;
      const int from = written_.load();
      for (int i = from; i < from + 10; ++i) text += logLine(i);
      append(path_, text);
      written_.store(from + 10);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }

  const std::string path_;
  std::atomic<int> written_{0};
  std::jthread thread_;  // appends to path_, counts in written_
};

struct Line {
  int number = -1;
  std::string host;
};

// The line number and host of a record's payload; number -1 when it is no record of ours.
Line lineOf(const std::string& payload) {
  record::Request r;
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  if (!r.Unmarshal(std::span<const uint8_t>(bytes, payload.size()))) return {};
  if (r.Url.rfind("/r/", 0) != 0) return {};
  return {std::stoi(r.Url.substr(3)), r.Host};
}

// Whether process `pid` blocks SIGHUP (the SigBlk mask in /proc), which it does from the
// start of its own code on.
bool blocksHangUp(pid_t pid) {
  const std::string status = readWholeFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nSigBlk:\t");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::stoull(status.substr(at + 9, 16), nullptr, 16);
  return (mask & (1ull << (SIGHUP - 1))) != 0;
}

std::string configFile(const std::string& host) { return "HostName = \"" + host + "\"\n"; }

// The sample line of `name` on the metrics page, or "" when it cannot be read.
std::string metricLine(int port, const std::string& name) {
  const HttpReply reply = httpGet("127.0.0.1", port, "/metrics");
  const size_t at = reply.body.find("\n" + name + " ");
  if (at == std::string::npos) return "";
  return reply.body.substr(at + 1, reply.body.find('\n', at + 1) - at - 1);
}

// The settings change in the file and SIGHUP takes them in the same process: records of
// lines written after the reload carry the new host, and every line reaches the stream
// exactly once. Then the file breaks and SIGHUP keeps the running settings.
TEST(ReloadRun, HangUpTakesTheNewFileWithoutLosingOrRepeatingALine) {
  TempDir dir;
  NatsServer server(0, jetStreamArgs(dir.file("js")));
  ASSERT_TRUE(server.ready());
  const std::string log = dir.file("access.log");
  append(log, "");
  const std::string config = dir.write("sensor.toml", configFile("before-host"));
  const int metrics_port = freePort();
  BackgroundProcess sensor({builtProgram("dozorovudid"), "-config", config, "-nats-url",
                            server.url(), "-nats-queue", "requests", "-nats-stream", "RELOAD",
                            "-nginx-format", kFormat, "-nginx-log", log, "-state-file",
                            dir.file("position"), "-metrics-address",
                            "127.0.0.1:" + std::to_string(metrics_port)});
  const pid_t pid = sensor.pid();
  ASSERT_TRUE(
      waitUntil([&] { return sensor.err().find("from its end") != std::string::npos; }, 30s))
      << sensor.err();
  JetStreamReader reader(server.url());
  ASSERT_TRUE(reader.ok());

  LineWriter writer(log);
  ASSERT_GE(reader.waitForMessages("RELOAD", 500, 30s), 500) << sensor.err();

  dir.write("sensor.toml", configFile("after-host"));
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  ASSERT_TRUE(waitUntil(
      [&] {
        return sensor.err().find("HostName \"before-host\" -> \"after-host\"") != std::string::npos;
      },
      30s))
      << sensor.err();
  // Lines from here on are written after the new settings were read.
  const int after_reload = writer.written();
  ASSERT_GE(reader.waitForMessages("RELOAD", after_reload + 1000, 30s), after_reload + 1000)
      << sensor.err();

  dir.write("sensor.toml", "HostName = \"unclosed\n");
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  ASSERT_TRUE(waitUntil(
      [&] { return sensor.err().find("the running settings stay") != std::string::npos; }, 30s))
      << sensor.err();
  const int after_refusal = writer.written();
  ASSERT_GE(reader.waitForMessages("RELOAD", after_refusal + 500, 30s), after_refusal + 500)
      << sensor.err();
  const int written = writer.finish();
  ASSERT_EQ(reader.waitForMessages("RELOAD", written, 30s), written) << sensor.err();

  EXPECT_EQ(metricLine(metrics_port, "dozorovudid_reloads_total{result=\"ok\"}"),
            "dozorovudid_reloads_total{result=\"ok\"} 1");
  EXPECT_EQ(metricLine(metrics_port, "dozorovudid_reloads_total{result=\"failed\"}"),
            "dozorovudid_reloads_total{result=\"failed\"} 1");
  ASSERT_TRUE(sensor.running()) << "the same process runs on: " << sensor.err();

  std::map<int, int> seen;
  std::map<int, std::string> host;
  std::set<std::string> ids;
  const std::vector<StoredMessage> stored = reader.readAll("RELOAD");
  for (const StoredMessage& m : stored) {
    ids.insert(m.id);
    const Line line = lineOf(m.data);
    ASSERT_GE(line.number, 0) << "a record of no written line";
    ++seen[line.number];
    host[line.number] = line.host;
  }
  EXPECT_EQ(stored.size(), static_cast<size_t>(written));
  EXPECT_EQ(ids.size(), stored.size()) << "every message has an id of its own";
  int missing = 0, repeated = 0, old_host_after_reload = 0, hosts_switched_back = 0;
  for (int i = 0; i < written; ++i) {
    if (seen.count(i) == 0) {
      ++missing;
      continue;
    }
    if (seen[i] > 1) ++repeated;
    if (i >= after_reload && host[i] != "after-host") ++old_host_after_reload;
    if (i > 0 && host.count(i - 1) && host[i - 1] == "after-host" && host[i] != "after-host") {
      ++hosts_switched_back;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(old_host_after_reload, 0) << "lines written after the reload keep the old host";
  EXPECT_EQ(hosts_switched_back, 0) << "the refused reload brought the old host back";
  EXPECT_EQ(host[0], "before-host");

  EXPECT_EQ(sensor.stop(SIGTERM, 20s), 0) << sensor.err();
  EXPECT_EQ(pid, sensor.pid());
}

// Plain publishing (no stream): what a reload costs, counted from the first line that
// arrived. With a state file the new run resumes where the old one stopped; without one it
// follows the log from its end again, so lines written while it restarts are not read.
TEST(ReloadRun, PlainPublishLosesAtMostTheReloadGapAndRepeatsNothing) {
  struct Case {
    const char* name;
    bool state_file;
  };
  for (const Case c : {Case{"with a state file", true}, Case{"without a state file", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NatsServer server;
    ASSERT_TRUE(server.ready());
    NatsSubscriber subscriber(server.url(), "requests");
    ASSERT_TRUE(subscriber.ok());
    const std::string log = dir.file("access.log");
    append(log, "");
    const std::string config = dir.write("sensor.toml", configFile("before-host"));
    std::vector<std::string> argv = {builtProgram("dozorovudid"),
                                     "-config",
                                     config,
                                     "-nats-url",
                                     server.url(),
                                     "-nats-queue",
                                     "requests",
                                     "-nginx-format",
                                     kFormat,
                                     "-nginx-log",
                                     log};
    if (c.state_file) {
      argv.push_back("-state-file");
      argv.push_back(dir.file("position"));
    }
    BackgroundProcess sensor(argv);
    LineWriter writer(log);
    ASSERT_TRUE(waitUntil([&] { return subscriber.count() >= 500; }, 30s)) << sensor.err();
    dir.write("sensor.toml", configFile("after-host"));
    ASSERT_EQ(::kill(sensor.pid(), SIGHUP), 0);
    ASSERT_TRUE(waitUntil(
        [&] { return sensor.err().find("reload: " + config + ": HostName") != std::string::npos; },
        30s))
        << sensor.err();
    const int after_reload = writer.written();
    ASSERT_TRUE(waitUntil(
        [&] {
          for (const std::string& m : subscriber.messages()) {
            if (lineOf(m).number >= after_reload + 500) return true;
          }
          return false;
        },
        30s))
        << sensor.err();
    const int written = writer.finish();
    std::map<int, int> seen;
    int first = written;
    ASSERT_TRUE(waitUntil(
        [&] {
          seen.clear();
          for (const std::string& m : subscriber.messages()) ++seen[lineOf(m).number];
          return seen.count(written - 1) == 1;
        },
        30s));
    for (const auto& [number, count] : seen) {
      if (number >= 0) first = std::min(first, number);
    }
    int missing = 0, repeated = 0;
    for (int i = first; i < written; ++i) {
      if (seen.count(i) == 0) ++missing;
      if (seen.count(i) == 1 && seen[i] > 1) ++repeated;
    }
    std::printf("[ reload  ] plain publish %s: %d of %d lines lost across the reload\n", c.name,
                missing, written - first);
    EXPECT_EQ(repeated, 0);
    if (c.state_file) {
      EXPECT_EQ(missing, 0);
    }
    EXPECT_TRUE(sensor.running()) << sensor.err();
    EXPECT_EQ(sensor.stop(SIGTERM, 20s), 0) << sensor.err();
  }
}

// SIGHUP never ends the process, whenever it comes: at once after the start, many in a row,
// and during a stop (the stop finishes as usual).
TEST(ReloadRun, HangUpAtAnyMomentNeverEndsTheProcess) {
  TempDir dir;
  NatsServer server;
  ASSERT_TRUE(server.ready());
  const std::string log = dir.file("access.log");
  append(log, "");
  const std::string config = dir.write("sensor.toml", configFile("a-host"));
  const std::vector<std::string> argv = {builtProgram("dozorovudid"),
                                         "-config",
                                         config,
                                         "-nats-url",
                                         server.url(),
                                         "-nginx-format",
                                         kFormat,
                                         "-nginx-log",
                                         log};

  BackgroundProcess starting(argv);
  // Before that the program's own code has not run yet (the loader is at work).
  ASSERT_TRUE(waitUntil([&] { return blocksHangUp(starting.pid()); })) << starting.err();
  ASSERT_EQ(::kill(starting.pid(), SIGHUP), 0);
  EXPECT_TRUE(waitUntil(
      [&] { return starting.err().find("no setting changed") != std::string::npos; }, 30s))
      << "the SIGHUP of the start is taken once the source runs: " << starting.err();
  for (int i = 0; i < 20; ++i) {
    dir.write("sensor.toml", configFile("host-" + std::to_string(i % 2)));
    ASSERT_EQ(::kill(starting.pid(), SIGHUP), 0);
  }
  ASSERT_TRUE(starting.running()) << starting.err();
  ASSERT_EQ(::kill(starting.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(starting.pid(), SIGHUP), 0);
  EXPECT_EQ(starting.wait(30s), 0) << starting.err();
  EXPECT_NE(starting.err().find("stopped: "), std::string::npos) << starting.err();
}

// Without -config there is no file to read: one line, and the run goes on.
TEST(ReloadRun, HangUpWithoutAFileSaysSoAndRunsOn) {
  TempDir dir;
  NatsServer server;
  ASSERT_TRUE(server.ready());
  const std::string log = dir.file("access.log");
  append(log, "");
  BackgroundProcess sensor({builtProgram("dozorovudid"), "-nats-url", server.url(), "-nginx-format",
                            kFormat, "-nginx-log", log});
  ASSERT_TRUE(waitUntil([&] { return blocksHangUp(sensor.pid()); })) << sensor.err();
  ASSERT_EQ(::kill(sensor.pid(), SIGHUP), 0);
  ASSERT_TRUE(waitUntil(
      [&] { return sensor.err().find("no configuration file (-config)") != std::string::npos; },
      30s))
      << sensor.err();
  EXPECT_TRUE(sensor.running());
  EXPECT_EQ(sensor.stop(SIGTERM, 20s), 0) << sensor.err();
}

// A TCP listener on 127.0.0.1 that holds its port while it lives.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Settings that pass the check but cannot start (the new metrics port is taken) give way to
// the running ones: the process runs on with the old host, and the reload counts as failed.
TEST(ReloadRun, NewSettingsThatCannotStartGiveWayToTheRunningOnes) {
  TempDir dir;
  NatsServer server;
  ASSERT_TRUE(server.ready());
  NatsSubscriber subscriber(server.url(), "requests");
  ASSERT_TRUE(subscriber.ok());
  HeldPort taken;
  ASSERT_GT(taken.port(), 0);
  const std::string log = dir.file("access.log");
  append(log, "");
  const int metrics_port = freePort();
  const std::string settings =
      "MetricsAddress = \"127.0.0.1:" + std::to_string(metrics_port) + "\"\n";
  const std::string config = dir.write("sensor.toml", settings + configFile("old-host"));
  BackgroundProcess sensor({builtProgram("dozorovudid"), "-config", config, "-nats-url",
                            server.url(), "-nginx-format", kFormat, "-nginx-log", log});
  ASSERT_TRUE(waitUntil(
      [&] {
        return metricLine(metrics_port, "dozorovudid_source_running") ==
               "dozorovudid_source_running 1";
      },
      30s))
      << sensor.err();

  dir.write("sensor.toml", "MetricsAddress = \"127.0.0.1:" + std::to_string(taken.port()) + "\"\n" +
                               configFile("new-host"));
  ASSERT_EQ(::kill(sensor.pid(), SIGHUP), 0);
  ASSERT_TRUE(waitUntil(
      [&] { return sensor.err().find("running the previous ones again") != std::string::npos; },
      30s))
      << sensor.err();
  ASSERT_TRUE(waitUntil(
      [&] {
        return metricLine(metrics_port, "dozorovudid_reloads_total{result=\"failed\"}") ==
               "dozorovudid_reloads_total{result=\"failed\"} 1";
      },
      30s))
      << sensor.err();
  EXPECT_EQ(metricLine(metrics_port, "dozorovudid_reloads_total{result=\"ok\"}"),
            "dozorovudid_reloads_total{result=\"ok\"} 0");
  ASSERT_TRUE(waitUntil(
      [&] {
        return metricLine(metrics_port, "dozorovudid_source_running") ==
               "dozorovudid_source_running 1";
      },
      30s))
      << sensor.err();

  append(log, logLine(0));
  const std::vector<std::string> got = subscriber.waitFor(1, 30s);
  ASSERT_EQ(got.size(), 1u) << sensor.err();
  EXPECT_EQ(lineOf(got[0]).host, "old-host");
  EXPECT_TRUE(sensor.running());
  EXPECT_EQ(sensor.stop(SIGTERM, 20s), 0) << sensor.err();
}

// The ExecReload= lines of the built unit, run as systemd runs them: in order, each split at
// blanks, stopping at the first that fails. The unit's program and configuration file are
// replaced by the built program and `config`, $MAINPID by `pid`. Whether all succeeded.
bool reloadAsTheUnitDoes(const std::string& config, pid_t pid, std::string& output) {
  const std::string unit = readWholeFile(std::string(DOZ_BINARY_DIR) + "/doc/dozorovudid@.service");
  std::vector<std::string> commands;
  size_t start = 0;
  while (start < unit.size()) {
    const size_t end = std::min(unit.find('\n', start), unit.size());
    const std::string line = unit.substr(start, end - start);
    if (line.rfind("ExecReload=", 0) == 0) commands.push_back(line.substr(11));
    start = end + 1;
  }
  EXPECT_EQ(commands.size(), 2u) << unit;
  if (commands.empty()) return false;
  for (const std::string& command : commands) {
    std::vector<std::string> argv;
    size_t at = 0;
    while (at < command.size()) {
      const size_t blank = std::min(command.find(' ', at), command.size());
      std::string word = command.substr(at, blank - at);
      if (word.find("%i.toml") != std::string::npos) {
        word = config;
      } else if (word.ends_with("/dozorovudid")) {
        word = builtProgram("dozorovudid");
      } else if (word == "$MAINPID") {
        word = std::to_string(pid);
      }
      argv.push_back(word);
      at = blank + 1;
    }
    const RunResult run = runProcess(argv, "", 30s);
    output += run.out + run.err;
    if (run.exit_code != 0) return false;
  }
  return true;
}

// systemctl reload: a file that fails the check fails the reload before any signal reaches
// the sensor; a good one is taken.
TEST(ReloadRun, UnitReloadChecksTheFileBeforeSignallingTheSensor) {
  TempDir dir;
  NatsServer server;
  ASSERT_TRUE(server.ready());
  const std::string log = dir.file("access.log");
  append(log, "");
  const std::string settings = "NatsURL = \"" + server.url() + "\"\nNginxLog = \"" + log +
                               "\"\nNginxLogFormat = '" + kFormat + "'\n";
  const std::string config = dir.write("web.toml", settings + configFile("before"));
  const int metrics_port = freePort();
  BackgroundProcess sensor({builtProgram("dozorovudid"), "-config", config, "-metrics-address",
                            "127.0.0.1:" + std::to_string(metrics_port)});
  ASSERT_TRUE(waitUntil(
      [&] {
        return metricLine(metrics_port, "dozorovudid_source_running") ==
               "dozorovudid_source_running 1";
      },
      30s))
      << sensor.err();

  dir.write("web.toml", settings + "HostName = \"unclosed\n");
  std::string output;
  EXPECT_FALSE(reloadAsTheUnitDoes(config, sensor.pid(), output)) << output;
  EXPECT_NE(output.find("configuration check failed"), std::string::npos) << output;

  dir.write("web.toml", settings + configFile("after"));
  output.clear();
  EXPECT_TRUE(reloadAsTheUnitDoes(config, sensor.pid(), output)) << output;
  ASSERT_TRUE(waitUntil(
      [&] { return sensor.err().find("HostName \"before\" -> \"after\"") != std::string::npos; },
      30s))
      << sensor.err();
  ASSERT_TRUE(waitUntil(
      [&] {
        return metricLine(metrics_port, "dozorovudid_reloads_total{result=\"ok\"}") ==
               "dozorovudid_reloads_total{result=\"ok\"} 1";
      },
      30s))
      << sensor.err();
  EXPECT_EQ(metricLine(metrics_port, "dozorovudid_reloads_total{result=\"failed\"}"),
            "dozorovudid_reloads_total{result=\"failed\"} 0")
      << "the bad file reached the sensor: " << sensor.err();
  EXPECT_EQ(sensor.err().find("the running settings stay"), std::string::npos) << sensor.err();
  EXPECT_TRUE(sensor.running());
}

}  // namespace
}  // namespace doz::test
