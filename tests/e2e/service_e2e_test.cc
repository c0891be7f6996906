// The sensor as a service runs it: the configuration check, refusals at start, secrets kept
// out of what it writes, and capture as an unprivileged user holding only CAP_NET_RAW.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "record/request.h"
#include "support/nats_server.h"
#include "support/nats_subscriber.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tiny_http_server.h"

namespace doz::test {
namespace {

using namespace std::chrono_literals;

// The program under test: DOZ_TEST_SENSOR when set (say, the installed one), else the
// built one.
std::string sensorProgram() {
  const char* chosen = std::getenv("DOZ_TEST_SENSOR");
  return chosen != nullptr && *chosen != '\0' ? chosen : builtProgram("dozorovudid");
}

RunResult sensor(std::vector<std::string> args) {
  args.insert(args.begin(), sensorProgram());
  return runProcess(args, "", 30s);
}

// A NATS URL where nothing listens: a run that connected would fail.
std::string deadNatsURL() { return "nats://127.0.0.1:" + std::to_string(freePort()); }

const std::string kExampleConfig = std::string(DOZ_BINARY_DIR) + "/doc/example.toml";

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(CheckOption, ChecksWithoutOpeningAnythingAndReportsByExitStatus) {
  TempDir dir;
  const std::string dead = deadNatsURL();
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err_has;
  } cases[] = {
      {"the example configuration",
       {"-config", kExampleConfig, "-nats-url", dead},
       0,
       "warning: the configuration selects no source"},
      {"live capture on an interface that does not exist is not opened",
       {"-live", "-interface", "doznosuchif0", "-nats-url", dead},
       0,
       ""},
      {"a followed log that does not exist is not opened",
       {"-nginx-log", dir.file("absent.log"), "-nginx-format", "$remote_addr", "-nats-url", dead},
       0,
       ""},
      {"endless configuration file",
       {"-live", "-config", "/dev/zero", "-nats-url", dead},
       1,
       "error: /dev/zero: not a regular file\n"},
      {"filter that does not compile",
       {"-live", "-filter", "tcp port", "-nats-url", dead},
       1,
       "error: filter \"tcp port\": "},
      {"header injection through the key",
       {"-live", "-nats-url", dead, "-access-watch-key", "K\r\nX-Injected: yes", "-log-service-url",
        "https://127.0.0.1:1"},
       1,
       "error: AccessWatchKey (-access-watch-key) must not contain control characters"},
      {"bad command line", {"-check-this", "-nats-url", dead}, 2, "flag provided but not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-check");
    RunResult r = sensor(args);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_EQ(endsWith(r.out, "configuration ok\n"), c.status == 0) << r.out;
    if (c.status != 2) {
      EXPECT_EQ(r.out.rfind("Live:                  ", 0), 0u) << "the printout comes first";
    }
  }
}

TEST(StartRefusal, ControlCharactersInAValueThatReachesAHeaderEndTheRun) {
  RunResult r = sensor({"-nats-url", sharedNatsURL(), "-access-watch-key", "K\r\nX-Injected: yes",
                        "-log-service-url", "https://127.0.0.1:1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("AccessWatchKey (-access-watch-key) must not contain control characters "
                       "(found \\x0d)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("X-Injected"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("X-Injected"), std::string::npos) << r.out;
}

TEST(ConfigFile, EndlessFileIsLoggedAndTheRunGoesOn) {
  RunResult r = sensor({"-nats-url", sharedNatsURL(), "-config", "/dev/zero"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("/dev/zero: not a regular file\n"), std::string::npos) << r.err;
}

TEST(Secrets, PasswordInTheNatsURLNeverShows) {
  // The shared server needs no credentials and takes these.
  const std::string shared = sharedNatsURL();
  const std::string with_password = "nats://sensor:url-pw@" + shared.substr(shared.find("://") + 3);
  const std::string masked = "nats://sensor:********@" + shared.substr(shared.find("://") + 3);
  TempDir dir;
  const std::string config = dir.write("doz.toml", "Quiet = false\n");
  RunResult r = sensor(
      {"-nats-url", with_password, "-live", "-interface", "doznosuchif0", "-config", config});
  EXPECT_EQ(r.exit_code, 1) << "the interface does not exist";
  EXPECT_NE(r.out.find("NatsURL:               " + masked + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("live capture (doznosuchif0, tcp) to " + masked + "\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("url-pw"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("url-pw"), std::string::npos) << r.err;
}

// A copy of the program that the unprivileged user can execute, wherever the build lives.
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& program) {
    path_ = dir_.file("dozorovudid");
    const std::string content = readWholeFile(program);
    dir_.write("dozorovudid", content);
    chmod(dir_.path().c_str(), 0755);
    chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

// "Name:\t<value>" from /proc/<pid>/status.
std::string statusField(pid_t pid, const std::string& name) {
  const std::string status = readWholeFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 3;
  return status.substr(start, status.find('\n', start) - start);
}

TEST(NonRootCapture, TheNetRawCapabilityAloneIsEnough) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  if (!haveProgram("setpriv") || !haveProgram("curl")) GTEST_SKIP() << "setpriv or curl missing";
  ProgramCopy program(sensorProgram());
  TinyHttpServer server;
  ASSERT_NE(server.port(), 0);
  const std::string port = std::to_string(server.port());
  const std::string subject = "nonroot-" + std::to_string(getpid());
  NatsSubscriber records(sharedNatsURL(), subject);
  ASSERT_TRUE(records.ok());

  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                              "--clear-groups"};
  std::vector<std::string> sensor_args = {
      program.path(),     "-live",     "-promiscuous",  "-interface",  "lo",   "-filter",
      "tcp port " + port, "-nats-url", sharedNatsURL(), "-nats-queue", subject};

  // Without the capability the capture is refused: the test really drops privileges.
  std::vector<std::string> without = as_nobody;
  without.insert(without.end(), {"--inh-caps=-all", "--ambient-caps=-all", "--"});
  without.insert(without.end(), sensor_args.begin(), sensor_args.end());
  RunResult refused = runProcess(without, "", 30s);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Operation not permitted"), std::string::npos) << refused.err;

  std::vector<std::string> with = as_nobody;
  with.insert(with.end(), {"--inh-caps=-all,+net_raw", "--ambient-caps=-all,+net_raw", "--"});
  with.insert(with.end(), sensor_args.begin(), sensor_args.end());
  BackgroundProcess capture(with);
  // The capture may still be opening when the first requests go out.
  ASSERT_TRUE(waitUntil(
      [&] {
        runProcess({"curl", "-s", "-o", "/dev/null", "--max-time", "5",
                    "http://127.0.0.1:" + port + "/as-nobody"});
        return waitUntil([&] { return records.count() > 0; }, 500ms);
      },
      30s))
      << capture.err();

  EXPECT_EQ(statusField(capture.pid(), "Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(statusField(capture.pid(), "CapEff"), "0000000000002000") << "CAP_NET_RAW only";
  record::Request r;
  const std::string first = records.messages().front();
  ASSERT_TRUE(r.Unmarshal({reinterpret_cast<const uint8_t*>(first.data()), first.size()}));
  EXPECT_EQ(r.Url, "/as-nobody");
  EXPECT_EQ(r.IpSrc, "127.0.0.1");
  EXPECT_EQ(r.PortDst, static_cast<uint32_t>(server.port()));
  EXPECT_EQ(r.Method, "GET");
}

}  // namespace
}  // namespace doz::test
