#include "settings/load_config.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace doz::settings {
namespace {

using test::LogCapture;

struct Loaded {
  Config config;
  std::string out;
  std::vector<std::string> log;
};

Loaded load(const CommandLine& command_line) {
  LogCapture capture;
  std::ostringstream out;
  Config config = loadConfig(command_line, out);
  return {config, out.str(), capture.messages()};
}

TEST(LoadConfig, WithoutAFileTheOptionsAreCopiedAndNothingIsPrinted) {
  CommandLine command_line;
  command_line.options.Quiet = false;
  command_line.options.NatsQueue = "a";
  Loaded r = load(command_line);
  EXPECT_EQ(r.config.NatsQueue, "a");
  EXPECT_FALSE(r.config.Quiet);
  EXPECT_EQ(r.out, "") << "the printout needs a named, existing file";
  EXPECT_TRUE(r.log.empty());
}

TEST(LoadConfig, MissingFileIsLoggedWithThePathAndNothingIsPrinted) {
  test::TempDir dir;
  CommandLine command_line;
  command_line.options.Quiet = false;
  command_line.config_path = dir.file("absent.toml");
  Loaded r = load(command_line);
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0], command_line.config_path + ": No such file or directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.config.Quiet);
}

TEST(LoadConfig, FileCanSwitchThePrintoutOn) {
  CommandLine command_line;
  command_line.options.NatsQueue = "a";
  command_line.config_path = DOZ_FIXTURES_DIR "/settings/full.toml";
  Loaded r = load(command_line);
  // Its keys that set nothing are said and passed over.
  const std::string& path = command_line.config_path;
  EXPECT_EQ(r.log, (std::vector<std::string>{
                       path + ": unknown key \"nats-url\" (ignored; did you mean NatsURL?)\n",
                       path + ": unknown key \"Unknown\" (ignored)\n",
                       path + ": unknown key \"Extra\" (ignored)\n"}));
  EXPECT_EQ(r.config.NatsQueue, "from-file") << "the file wins over the command line";
  EXPECT_NE(r.out.find("NatsQueue:             from-file\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NatsPassword:          ********\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
}

TEST(LoadConfig, FileCanSwitchThePrintoutOff) {
  test::TempDir dir;
  CommandLine command_line;
  command_line.options.Quiet = false;
  command_line.config_path = dir.write("quiet.toml", "Quiet = true\n");
  Loaded r = load(command_line);
  EXPECT_EQ(r.out, "");
}

TEST(LoadConfig, SyntaxErrorIsLoggedAndThePrintoutStillFollows) {
  CommandLine command_line;
  command_line.options.Quiet = false;
  command_line.options.NatsPassword = "hunter2";
  command_line.config_path = DOZ_FIXTURES_DIR "/settings/syntax_error.toml";
  Loaded r = load(command_line);
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0].rfind(
                command_line.config_path + ": Near line 5 (last key parsed 'Section.Name'): ", 0),
            0u)
      << r.log[0];
  EXPECT_EQ(r.config.NatsQueue, "requests") << "a file that does not parse applies nothing";
  EXPECT_NE(r.out.find("NatsPassword:          ********\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(r.log[0].find("hunter2"), std::string::npos);
}

TEST(LoadConfig, BadDurationIsLoggedAndThatFieldBecomesZero) {
  test::TempDir dir;
  CommandLine command_line;
  command_line.options.ReconnectToNatsAfter = Duration{61 * Duration::kSecond};
  command_line.config_path = dir.write("d.toml", "ReconnectToNatsAfter = 90\n");
  Loaded r = load(command_line);
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0], command_line.config_path +
                          ": time: missing unit in duration 90 (key ReconnectToNatsAfter)\n");
  EXPECT_EQ(r.config.ReconnectToNatsAfter.ns, 0);
}

TEST(LoadConfig, EndlessOrHugeFileIsLoggedLikeAnUnreadableOneAndTheRunGoesOn) {
  test::TempDir dir;
  const std::string huge = dir.write("huge.toml", std::string(2 << 20, '#'));
  const struct {
    const char* name;
    std::string path;
    const char* message;
  } cases[] = {
      {"device", "/dev/zero", ": not a regular file\n"},
      {"larger than the bound", huge, ": larger than 1 MiB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLine command_line;
    command_line.options.Quiet = false;
    command_line.options.NatsQueue = "a";
    command_line.config_path = c.path;
    Loaded r = load(command_line);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0], c.path + c.message);
    EXPECT_EQ(r.config.NatsQueue, "a");
    EXPECT_NE(r.out.find("NatsQueue:             a\n"), std::string::npos) << r.out;
  }
}

TEST(ReadConfig, ReturnsWhatLoadConfigWouldLogAndLogsNothing) {
  test::TempDir dir;
  const struct {
    const char* name;
    std::string file;  // empty: no -config
    std::vector<std::string> errors;
    std::vector<std::string> unknown_keys;
    bool file_found;
  } cases[] = {
      {"no file", "", {}, {}, false},
      {"missing file",
       dir.file("absent.toml"),
       {dir.file("absent.toml") + ": No such file or directory"},
       {},
       false},
      {"type error and unknown key",
       dir.write("t.toml", "Nope = 1\nSnapshotLen = \"1\"\n"),
       {dir.file("t.toml") + ": toml: type mismatch for SnapshotLen: expected integer but found "
                             "string"},
       {"Nope"},
       true},
      {"clean file", dir.write("ok.toml", "NatsQueue = \"q\"\n"), {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLine command_line;
    command_line.config_path = c.file;
    LogCapture log;
    LoadedConfig loaded = readConfig(command_line);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(loaded.errors, c.errors);
    EXPECT_EQ(loaded.unknown_keys, c.unknown_keys);
    EXPECT_EQ(loaded.file_found, c.file_found);
  }
}

TEST(PrintConfig, PasswordsInsideURLsAreMasked) {
  Config config;
  config.NatsURL = "nats://sensor:nats-pw@127.0.0.1:4222,nats://b:pw2@[::1]:4223";
  config.LogServiceURL = "https://u:log-pw@127.0.0.1:8443/base";
  std::ostringstream out;
  printConfig(config, out);
  EXPECT_NE(out.str().find("NatsURL:               nats://sensor:********@127.0.0.1:4222,"
                           "nats://b:********@[::1]:4223\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("LogServiceURL:         https://u:********@127.0.0.1:8443/base\n"),
            std::string::npos)
      << out.str();
  for (const char* secret : {"nats-pw", "pw2", "log-pw"}) {
    EXPECT_EQ(out.str().find(secret), std::string::npos) << secret;
  }
}

TEST(PrintConfig, LayoutIsByteExactWithSecretsMasked) {
  Config config;
  config.NatsPassword = "x";  // one character still prints as eight asterisks
  config.AccessWatchKey = "a-rather-long-api-key-that-is-secret";
  config.NatsUser = "sensor";
  config.ReconnectToNatsAfter = Duration{90 * Duration::kSecond};
  config.LogServiceURL = "https://logs.example.test";
  std::ostringstream out;
  printConfig(config, out);
  EXPECT_EQ(out.str(),
            "Live:                  false\n"
            "Interface:             eth0\n"
            "SnapshotLen:           8192\n"
            "Filter:                tcp\n"
            "Promiscuous:           false\n"
            "NatsURL:               nats://127.0.0.1:4222\n"
            "NatsQueue:             requests\n"
            "NatsUser:              sensor\n"
            "NatsPassword:          ********\n"
            "NatsCA:                \n"
            "ReconnectToNatsAfter:  1m30s\n"
            "SleepFor:              0s\n"
            "RequestsFile:          \n"
            "Apache Log:            \n"
            "Apache Replay:         \n"
            "Nginx Log:             \n"
            "Nginx Log Format:      \n"
            "NginxReplay:           \n"
            "HostName:              \n"
            "AccessWatchKey:        ********\n"
            "UseXForwardedAsSource: false\n"
            "Protocol:              http\n"
            "Reset Live Cap After:  10m13s\n"
            "RPCAddress:            \n"
            "Quiet:                 true\n"
            "Trace:                 false\n"
            "LogServiceURL:         https://logs.example.test\n"
            "LogServiceCA:          \n"
            "MetricsAddress:        \n"
            "NatsStream:            \n"
            "NatsStreamReplicas:    1\n"
            "StateFile:             \n"
            "PcapFile:              \n"
            "DeadLetterSubject:     \n"
            "MaxLineBytes:          16777216\n"
            "Reassemble:            false\n"
            "ReassemblyMaxHead:     65536\n"
            "ReassemblyMaxFlows:    262144\n"
            "ReassemblyFlowPending: 262144\n"
            "ReassemblyMaxPending:  67108864\n"
            "ReassemblyHeadBytes:   268435456\n"
            "ReassemblyGapWait:     5s\n"
            "ReassemblyIdle:        1m0s\n");
}

TEST(PrintConfig, EmptySecretsPrintEmpty) {
  std::ostringstream out;
  printConfig(Config{}, out);
  EXPECT_NE(out.str().find("NatsPassword:          \n"), std::string::npos);
  EXPECT_NE(out.str().find("AccessWatchKey:        \n"), std::string::npos);
}

}  // namespace
}  // namespace doz::settings
