// Start-up as an operator sees it: exit statuses, standard output and the log.
#include <gtest/gtest.h>

#include <regex>

#include "support/nats_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace doz::test {
namespace {

RunResult sensor(std::vector<std::string> args) {
  args.insert(args.begin(), builtProgram("dozorovudid"));
  return runProcess(args, "", std::chrono::seconds(30));
}

// Log lines carry a local date and time prefix.
const std::regex kLogPrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

TEST(Startup, VersionPrintsOneLineEvenWithAMissingConfigFile) {
  RunResult r = sensor({"-version", "-config=/nonexistent/doz.toml"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(dozorovudid 1\.7\.2, built on \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+0000\n)")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(Startup, BadOptionWinsOverVersion) {
  RunResult r = sensor({"-version", "-bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -bogus\nUsage of ", 0), 0u) << r.err;
}

TEST(Startup, HelpPrintsUsageAndExitsTwo) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(flag);
    RunResult r = sensor({flag});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.rfind("Usage of ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("  -nats-url string\n"), std::string::npos);
  }
}

TEST(Startup, EmptyNatsUrlWithoutKeyIsFatal) {
  RunResult r = sensor({"-nats-url="});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_search(r.err, kLogPrefix)) << r.err;
  EXPECT_NE(r.err.find("No NATS URL specified (-nats-url)!\n"), std::string::npos) << r.err;
}

TEST(Startup, UnreachableNatsIsFatalWithTheClientError) {
  std::string url = "nats://127.0.0.1:" + std::to_string(freePort());
  RunResult r = sensor({"-nats-url", url});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("connection refused"), std::string::npos) << r.err;
}

TEST(Startup, NoSourceEndsAtOnceWithoutOutput) {
  RunResult r = sensor({"-nats-url", sharedNatsURL()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Startup, NginxLogWithoutFormatRunsNothing) {
  RunResult r = sensor({"-nats-url", sharedNatsURL(), "-nginx-log", "/nonexistent/access.log"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Startup, ConfigFileSwitchesThePrintoutOnAndMasksSecrets) {
  TempDir dir;
  std::string path = dir.write("doz.toml",
                               "Quiet = false\nnatsqueue = \"from-file\"\n"
                               "ReconnectToNatsAfter = \"90s\"\n");
  RunResult r = sensor(
      {"-nats-url", sharedNatsURL(), "-nats-queue=a", "-nats-password=hunter2", "-config", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("NatsQueue:             from-file\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NatsPassword:          ********\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ReconnectToNatsAfter:  1m30s\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Reset Live Cap After:  10m13s\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
}

TEST(Startup, MissingConfigFileIsLoggedAndIgnored) {
  RunResult r = sensor({"-nats-url", sharedNatsURL(), "-config", "/nonexistent/doz.toml"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("/nonexistent/doz.toml: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace doz::test
