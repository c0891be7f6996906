// Inputs that never end on their own (a named pipe a writer keeps open or never opens, a
// device) must neither hold the sensor past SIGTERM nor grow it without bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/frames.h"
#include "support/nats_server.h"
#include "support/nats_subscriber.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace doz::test {
namespace {

namespace frames = doz::capture::test;

// Whether process `pid` holds `path` open.
bool holdsOpen(pid_t pid, const std::string& path) {
  std::error_code error;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(fd.path(), unreadable) == path) return true;
  }
  return false;
}

// A capture of four requests, cut 20 bytes before its end: a writer that sends this and
// keeps the pipe open leaves the reader waiting inside the fourth frame.
std::string capturePart() {
  std::vector<frames::Bytes> sent;
  for (uint32_t n = 1; n <= 4; ++n) {
    const std::string payload = "GET /pipe/" + std::to_string(n) +
                                " HTTP/1.1\r\nHost: shop.example\r\n\r\n" + std::string(40, 'x');
    sent.push_back(
        frames::ethernet(0x0800, frames::ipv4(frames::kClient4, frames::kServer4, 6,
                                              frames::tcp(51000, 80, n, frames::text(payload)))));
  }
  const std::string capture = frames::pcapFile(sent);
  return capture.substr(0, capture.size() - 20);
}

TEST(StopInputs, SigtermEndsTheWaitsOfACaptureFromANamedPipe) {
  struct Case {
    const char* name;
    bool writer;  // sends capturePart() and keeps the pipe open
  };
  const Case cases[] = {
      {"no writer has opened the pipe", false},
      {"the writer stopped sending inside a frame", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string subject = c.writer ? "stop.pipe.quiet" : "stop.pipe.unopened";
    NatsSubscriber sub(sharedNatsURL(), subject);
    ASSERT_TRUE(sub.ok());
    TempDir dir;
    const std::string pipe = dir.file("capture.pcap");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    BackgroundProcess sensor({builtProgram("dozorovudid"), "-nats-url", sharedNatsURL(),
                              "-nats-queue", subject, "-pcap-file", pipe});
    EXPECT_TRUE(waitUntil([&] { return holdsOpen(sensor.pid(), pipe); }))
        << "opening the pipe waits for no writer\n"
        << sensor.err();
    int writer = -1;
    if (c.writer) {
      writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      EXPECT_GE(writer, 0) << "the sensor holds the pipe open: " << errno;
      const std::string part = capturePart();
      EXPECT_EQ(::write(writer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
      EXPECT_EQ(sub.waitFor(3).size(), 3u)
          << "the frames that came are delivered while the pipe is quiet\n"
          << sensor.err();
    }
    EXPECT_EQ(sensor.stop(SIGTERM, std::chrono::seconds(5)), 0) << sensor.err();
    if (writer >= 0) ::close(writer);
  }
}

TEST(StopInputs, RequestListThatIsNoRegularFileEndsTheRunWithStatusOne) {
  TempDir dir;
  const std::string pipe = dir.file("requests.txt");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), dir.path(), pipe}) {
    SCOPED_TRACE(path);
    const RunResult run =
        runProcess({builtProgram("dozorovudid"), "-nats-url", sharedNatsURL(), "-requests", path},
                   "", std::chrono::seconds(10));
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_TRUE(
        run.err.ends_with(" Failed to open request file '" + path + "': not a regular file\n"))
        << "the last line says why: " << run.err;
  }
}

TEST(StopInputs, RequestListSkipsALineOverMaxLineBytesAndStopsOnSigterm) {
  NatsSubscriber sub(sharedNatsURL(), "stop.requests");
  ASSERT_TRUE(sub.ok());
  TempDir dir;
  const std::string path =
      dir.write("requests.txt", "192.0.2.1 /" + std::string(100, 'a') + "\n192.0.2.2 /good\n");
  BackgroundProcess sensor({builtProgram("dozorovudid"), "-nats-url", sharedNatsURL(),
                            "-nats-queue", "stop.requests", "-requests", path, "-max-line-bytes",
                            "64", "-sleep", "1s"});
  ASSERT_EQ(sub.waitFor(1).size(), 1u) << sensor.err();
  EXPECT_EQ(sensor.stop(SIGTERM, std::chrono::seconds(5)), 0) << sensor.err();
  EXPECT_NE(
      sensor.err().find("line 1 is 111 bytes long, more than -max-line-bytes allows (64): skipped"),
      std::string::npos)
      << sensor.err();
}

}  // namespace
}  // namespace doz::test
