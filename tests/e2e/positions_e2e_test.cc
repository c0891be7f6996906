// A followed log with a kept position, end to end: the built sensor killed while following,
// the log rotated in different ways while it is away, and what the stream holds after the
// next start; the state file's own checks and lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <set>
#include <span>
#include <string>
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

void rename(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from;
}

std::vector<std::string> sensorArgs(const std::string& url, const std::string& stream,
                                    std::vector<std::string> more) {
  std::vector<std::string> argv = {builtProgram("dozorovudid"),
                                   "-nats-url",
                                   url,
                                   "-nats-queue",
                                   "requests." + stream,
                                   "-nats-stream",
                                   stream,
                                   "-nginx-format",
                                   kFormat};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// How often each line number is in the stream.
std::map<int, int> linesStored(const std::vector<StoredMessage>& stored) {
  std::map<int, int> seen;
  for (const StoredMessage& m : stored) {
    record::Request r;
    const auto* bytes = reinterpret_cast<const uint8_t*>(m.data.data());
    EXPECT_TRUE(r.Unmarshal(std::span<const uint8_t>(bytes, m.data.size())));
    ++seen[std::stoi(r.Url.substr(std::string("/r/").size()))];
  }
  return seen;
}

// The sensor follows the log (lines 0..99), is killed, then lines 100..149 are written and
// the log is rotated in the case's way while it is away; the rotation leaves the lines up to
// `written` in the files. After the next start every one of them is in the stream once.
TEST(PositionsRun, RotationsWhileKilledLoseNoLine) {
  struct Case {
    const char* fault;
    void (*rotate)(const std::string& log);
    int written;  // lines 0..written-1 are in the log's files after rotate()
    const char* logged;
  };
  const Case cases[] = {
      {"two renames lose the middle file",
       [](const std::string& log) {
         rename(log, log + ".1");
         append(log, logLines(150, 200));
         rename(log + ".1", log + ".2");
         rename(log, log + ".1");
         append(log, logLines(200, 250));
       },
       250, "then the files rotated after it, whole: access.log.1"},
      {"copy and truncate lose the copied lines",
       [](const std::string& log) {
         append(log + ".1", readWholeFile(log));
         ASSERT_EQ(::truncate(log.c_str(), 0), 0);
         append(log, logLines(150, 200));
       },
       200, "was copied to "},
      {"compress with delaycompress loses the saved file",
       [](const std::string& log) {
         rename(log, log + ".1");
         append(log, logLines(150, 200));
         rename(log + ".1", log + ".2");
         rename(log, log + ".1");
         const RunResult zipped = runProcess({"/usr/bin/gzip", log + ".2"}, "", 30s);
         ASSERT_EQ(zipped.exit_code, 0) << zipped.err;
         append(log, logLines(200, 250));
       },
       250, "was rotated and compressed to "},
  };
  TempDir dir;
  NatsServer server(0, jetStreamArgs(dir.file("js")));
  ASSERT_TRUE(server.ready());
  JetStreamReader reader(server.url());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string stream = "ROT" + std::to_string(n++);
    const std::string log = dir.file(stream + "/access.log");
    ASSERT_EQ(::mkdir(dir.file(stream).c_str(), 0755), 0);
    // Not empty at the start, so that the first saved position already tells the file by
    // its first line (the saved position may lag behind after SIGKILL).
    append(log, logLines(-1, 0));
    const auto argv = sensorArgs(server.url(), stream,
                                 {"-nginx-log", log, "-state-file", dir.file(stream + "/pos")});
    {
      BackgroundProcess first(argv);
      ASSERT_TRUE(
          waitUntil([&] { return first.err().find("from its end") != std::string::npos; }, 30s))
          << first.err();
      append(log, logLines(0, 100));
      ASSERT_EQ(reader.waitForMessages(stream, 100), 100) << first.err();
      EXPECT_EQ(first.stop(SIGKILL, 20s), 128 + SIGKILL);
    }
    append(log, logLines(100, 150));
    c.rotate(log);
    BackgroundProcess second(argv);
    ASSERT_TRUE(
        waitUntil([&] { return second.err().find("state file") != std::string::npos; }, 30s))
        << second.err();
    // A last line after the rest: once it is in, anything sent twice would be too.
    append(log, logLines(1000, 1001));
    EXPECT_EQ(reader.waitForMessages(stream, c.written + 1, 30s), c.written + 1) << second.err();
    EXPECT_EQ(second.stop(SIGTERM, 20s), 0) << second.err();
    EXPECT_NE(second.err().find(c.logged), std::string::npos) << second.err();
    const std::map<int, int> seen = linesStored(reader.readAll(stream));
    int missing = 0, repeated = 0;
    for (int i = 0; i < c.written; ++i) {
      const auto it = seen.find(i);
      missing += it == seen.end();
      repeated += it != seen.end() && it->second > 1;
    }
    EXPECT_EQ(missing, 0) << second.err();
    EXPECT_EQ(repeated, 0);
    EXPECT_EQ(seen.size(), static_cast<size_t>(c.written) + 1);
  }
}

TEST(PositionsRun, StateFileThatCannotBeReplacedIsRefusedAtTheStart) {
  TempDir dir;
  const std::string log = dir.write("access.log", "");
  struct Case {
    const char* fault;
    std::string state_file;
    const char* expected;
  };
  // A device node of its own (root only), so that a sensor that replaces it harms nothing.
  const std::string device = dir.file("null");
  const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  std::vector<Case> cases = {
      {"named pipe replaced by a regular file", dir.file("fifo"), "fifo\" is not a regular file"},
      {"directory as the state file", dir.path(), "is not a regular file"},
      {"directory that does not exist", dir.file("none/pos"),
       "is in a directory that does not exist"},
  };
  if (have_device) {
    cases.push_back({"device replaced by a regular file", device, "null\" is not a regular file"});
  }
  for (const Case& c : cases) {
    for (const bool check : {false, true}) {
      SCOPED_TRACE(std::string(c.fault) + (check ? ", -check" : ", run"));
      std::vector<std::string> argv = {builtProgram("dozorovudid"),
                                       "-nats-url",
                                       sharedNatsURL(),
                                       "-nginx-format",
                                       kFormat,
                                       "-nginx-log",
                                       log,
                                       "-state-file",
                                       c.state_file};
      if (check) argv.push_back("-check");
      const RunResult run = runProcess(argv, "", 30s);
      EXPECT_EQ(run.exit_code, 1) << run.err;
      EXPECT_NE(run.err.find("StateFile (-state-file) "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe is left as it is";
  if (have_device) {
    ASSERT_EQ(::stat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device is left as it is";
  }
}

TEST(PositionsRun, SecondSensorOnTheSameStateFileIsRefused) {
  TempDir dir;
  NatsServer server(0, jetStreamArgs(dir.file("js")));
  ASSERT_TRUE(server.ready());
  const std::string log = dir.write("access.log", "");
  const std::string state = dir.file("pos");
  BackgroundProcess first(
      sensorArgs(server.url(), "LOCK", {"-nginx-log", log, "-state-file", state}));
  ASSERT_TRUE(waitUntil([&] { return first.err().find("from its end") != std::string::npos; }, 30s))
      << first.err();
  const RunResult second = runProcess(
      sensorArgs(server.url(), "LOCK", {"-nginx-log", log, "-state-file", state}), "", 60s);
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_NE(second.err.find("is in use by process " + std::to_string(first.pid())),
            std::string::npos)
      << second.err;
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.stop(SIGTERM, 20s), 0) << first.err();
}

}  // namespace
}  // namespace doz::test
