#include "app/config_check.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/config_check_runner.h"
#include "settings/example_config.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace doz::app {
namespace {

// A NATS URL where nothing listens: a check that tried to connect would notice.
std::string deadNatsURL() { return "nats://127.0.0.1:" + std::to_string(test::freePort()); }

std::string exampleConfig() {
  std::ostringstream out;
  settings::writeExampleConfig(out);
  return out.str();
}

constexpr const char* kNoSource = "warning: the configuration selects no source";

TEST(ConfigCheck, FindingsDecideTheStatusAndEachIsOneLine) {
  const std::string nats = "-nats-url=" + deadNatsURL();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string file;
    int status;
    std::vector<std::string> err_has;  // each must appear in the error stream
  } cases[] = {
      {"the example configuration", {nats, "-config", "{file}"}, exampleConfig(), 0, {kNoSource}},
      {"live capture with a good filter, interface never opened",
       {nats, "-live", "-interface", "doznosuchif0", "-filter", "tcp port 8080"},
       "",
       0,
       {}},
      {"nginx tail of a missing log is not followed",
       {nats, "-nginx-log", "/nonexistent/access.log", "-nginx-format", "$remote_addr"},
       "",
       0,
       {}},
      {"missing file",
       {nats, "-live", "-config", "/nonexistent/doz.toml"},
       "",
       1,
       {"error: /nonexistent/doz.toml: No such file or directory\n"}},
      {"endless file",
       {nats, "-live", "-config", "/dev/zero"},
       "",
       1,
       {"error: /dev/zero: not a regular file\n"}},
      {"syntax error",
       {nats, "-live", "-config", "{file}"},
       "Live = \n",
       1,
       {"error: ", ": Near line 1 (last key parsed ''): "}},
      {"wrong type",
       {nats, "-live", "-config", "{file}"},
       "SnapshotLen = \"8192\"\n",
       1,
       {"toml: type mismatch for SnapshotLen: expected integer but found string\n"}},
      {"bad duration",
       {nats, "-live", "-config", "{file}"},
       "SleepFor = \"5 minutes\"\n",
       1,
       {"doz.toml: time: unknown unit  minutes in duration 5 minutes (key SleepFor)\n"}},
      {"unknown keys fail, with the setting meant when one is close",
       {nats, "-live", "-config", "{file}"},
       "nats-url = \"x\"\nNginxLogFormatt = \"$request\"\n[Extra]\nLive = true\n",
       1,
       {"error: ", "doz.toml: unknown key \"nats-url\" (did you mean NatsURL?)\n",
        "doz.toml: unknown key \"Extra\"\n",
        "doz.toml: unknown key \"NginxLogFormatt\" (did you mean NginxLogFormat?)\n",
        "configuration check failed with 3 errors\n"}},
      {"filter that does not compile",
       {nats, "-live", "-filter", "tcp port"},
       "",
       1,
       {"error: filter \"tcp port\": ", "syntax error\n"}},
      {"filter of an unused capture is not compiled",
       {nats, "-filter", "tcp port", "-apache-log", "/nonexistent/access.log"},
       "",
       0,
       {}},
      {"unknown protocol warns",
       {nats, "-live", "-protocol", "spdy"},
       "",
       0,
       {"warning: protocol \"spdy\" is neither http nor ajp13"}},
      {"nginx log without a format selects nothing",
       {nats, "-nginx-log", "/var/log/x.log"},
       "",
       0,
       {kNoSource, "-nginx-log is set but -nginx-format is not"}},
      {"control character in the key",
       {nats, "-live", "-config", "{file}"},
       "AccessWatchKey = \"K\\r\\nX-Injected: yes\"\nLogServiceURL = \"https://127.0.0.1\"\n",
       1,
       {"error: AccessWatchKey (-access-watch-key) must not contain control characters (found "
        "\\x0d)\n"}},
      {"blank in the subject would publish to its first word",
       {nats, "-live", "-nats-queue", "a b"},
       "",
       1,
       {"error: NatsQueue (-nats-queue) \"a b\" is not one NATS subject to publish to: it holds "
        "a blank\n"}},
      {"wildcard in the dead-letter subject",
       {nats, "-live", "-dead-letter-subject", "a.*"},
       "",
       1,
       {"error: DeadLetterSubject (-dead-letter-subject) \"a.*\" is not one NATS subject to "
        "publish to: it holds the wildcard *\n"}},
      {"no NATS URL and no key",
       {"-nats-url=", "-live"},
       "",
       1,
       {"error: No NATS URL specified (-nats-url)!\n"}},
      {"key without the service address",
       {nats, "-live", "-access-watch-key", "k"},
       "",
       1,
       {"error: the log service needs its address (-log-service-url)\n"}},
      {"unreadable NATS CA",
       {nats, "-live", "-nats-ca", "/nonexistent/ca.pem"},
       "",
       1,
       {"error: cannot read nats-ca /nonexistent/ca.pem: No such file or directory\n"}},
      {"metrics address without a port",
       {nats, "-live", "-metrics-address", "127.0.0.1"},
       "",
       1,
       {"error: metrics address \"127.0.0.1\": missing port\n"}},
      {"good metrics address is not bound",
       {nats, "-live", "-metrics-address", "127.0.0.1:1"},
       "",
       0,
       {}},
      {"every error counts",
       {"-nats-url=", "-live", "-filter", "tcp port"},
       "",
       1,
       {"configuration check failed with 2 errors\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Checked r = test::runCheck(c.args, c.file);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& part : c.err_has) {
      EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    }
    const bool ok_line =
        r.out.size() >= 17 && r.out.substr(r.out.size() - 17) == "configuration ok\n";
    EXPECT_EQ(ok_line, c.status == 0) << r.out;
    if (c.status == 0 && c.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    }
    if (c.status == 1) {
      EXPECT_NE(r.err.find("configuration check failed with "), std::string::npos) << r.err;
    }
    // Every line of the error stream is a finding or the closing line.
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.rfind("error: ", 0) == 0 || line.rfind("warning: ", 0) == 0 ||
                  line.rfind("configuration check failed with ", 0) == 0)
          << line;
    }
  }
}

TEST(ConfigCheck, PrintsTheSettingsEvenWhenQuietWithSecretsMasked) {
  test::Checked r =
      test::runCheck({"-nats-url=nats://sensor:url-pw@127.0.0.1:1", "-live", "-config", "{file}"},
                     "Quiet = true\nNatsPassword = \"file-pw\"\nAccessWatchKey = \"file-key\"\n"
                     "LogServiceURL = \"https://u:log-pw@127.0.0.1:8443\"\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Live:                  true\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Quiet:                 true\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NatsPassword:          ********\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("AccessWatchKey:        ********\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NatsURL:               nats://sensor:********@127.0.0.1:1\n"),
            std::string::npos)
      << r.out;
  for (const char* secret : {"url-pw", "file-pw", "file-key", "log-pw"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace doz::app
