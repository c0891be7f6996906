#include "settings/validate_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "settings/command_line.h"
#include "settings/option_table.h"
#include "settings/toml_overlay.h"

namespace doz::settings {
namespace {

TEST(ValidateConfig, ControlCharactersInValuesThatReachTheWireAreRefused) {
  const struct {
    const char* name;
    std::function<void(Config&)> set;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"defaults", [](Config&) {}, nullptr},
      {"printable values with blanks and UTF-8",
       [](Config& c) {
         c.AccessWatchKey = "k3y with blanks \xC3\xA9";
         c.NatsUser = "sensor";
       },
       nullptr},
      {"CR LF in the key would add a header",
       [](Config& c) { c.AccessWatchKey = "K\r\nX-Injected: yes"; },
       "AccessWatchKey (-access-watch-key) must not contain control characters (found \\x0d)"},
      {"LF in the log-service URL", [](Config& c) { c.LogServiceURL = "https://127.0.0.1/\nx"; },
       "LogServiceURL (-log-service-url) must not contain control characters (found \\x0a)"},
      {"tab in the NATS URL", [](Config& c) { c.NatsURL = "nats://127.0.0.1:4222\t"; },
       "NatsURL (-nats-url) must not contain control characters (found \\x09)"},
      {"NUL in the user", [](Config& c) { c.NatsUser = std::string("a\0b", 3); },
       "NatsUser (-nats-user) must not contain control characters (found \\x00)"},
      {"DEL in the password", [](Config& c) { c.NatsPassword = "pw\x7f"; },
       "NatsPassword (-nats-password) must not contain control characters (found \\x7f)"},
      {"CR LF in the subject would add a protocol line",
       [](Config& c) { c.NatsQueue = "requests\r\nPUB other 1"; },
       "NatsQueue (-nats-queue) must not contain control characters (found \\x0d)"},
      {"escape in the dead-letter subject", [](Config& c) { c.DeadLetterSubject = "dead\x1b"; },
       "DeadLetterSubject (-dead-letter-subject) must not contain control characters (found "
       "\\x1b)"},
      {"settings that reach no wire may hold them",
       [](Config& c) { c.NginxLogFormat = "$remote_addr\t$request"; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.set(config);
    util::Status status = validateConfig(config);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.isOk()) << status.message();
    } else {
      ASSERT_FALSE(status.isOk());
      EXPECT_EQ(status.message(), c.error);
      EXPECT_EQ(status.kind(), util::ErrorKind::Invalid);
    }
  }
}

TEST(ValidateConfig, SubjectsNatsWouldNotReadAsOnePublishSubjectAreRefused) {
  const struct {
    const char* name;
    std::function<void(Config&)> set;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"dotted subjects with UTF-8 and odd printable bytes",
       [](Config& c) {
         c.NatsQueue = "sensor.requests-1_caf\xC3\xA9";
         c.DeadLetterSubject = "dead.$letters";
       },
       nullptr},
      {"empty queue is left to the client", [](Config& c) { c.NatsQueue = ""; }, nullptr},
      {"blank would make the rest a reply subject", [](Config& c) { c.NatsQueue = "a b"; },
       "NatsQueue (-nats-queue) \"a b\" is not one NATS subject to publish to: it holds a "
       "blank"},
      {"blank in the dead-letter subject", [](Config& c) { c.DeadLetterSubject = "dl x"; },
       "DeadLetterSubject (-dead-letter-subject) \"dl x\" is not one NATS subject to publish "
       "to: it holds a blank"},
      {"wildcard token", [](Config& c) { c.NatsQueue = "a.*"; },
       "NatsQueue (-nats-queue) \"a.*\" is not one NATS subject to publish to: it holds the "
       "wildcard *"},
      // Assigned as a string: assigning the one-byte literal draws a false -Wrestrict from
      // GCC 12 at -O3.
      {"full wildcard token", [](Config& c) { c.DeadLetterSubject = std::string(">"); },
       "DeadLetterSubject (-dead-letter-subject) \">\" is not one NATS subject to publish to: it "
       "holds the wildcard >"},
      {"wildcard inside a token", [](Config& c) { c.NatsQueue = "a.b*c"; },
       "NatsQueue (-nats-queue) \"a.b*c\" is not one NATS subject to publish to: it holds the "
       "wildcard *"},
      {"two dots together", [](Config& c) { c.NatsQueue = "a..b"; },
       "NatsQueue (-nats-queue) \"a..b\" is not one NATS subject to publish to: it has an empty "
       "token"},
      {"leading dot", [](Config& c) { c.NatsQueue = ".a"; },
       "NatsQueue (-nats-queue) \".a\" is not one NATS subject to publish to: it has an empty "
       "token"},
      {"trailing dot", [](Config& c) { c.DeadLetterSubject = "a."; },
       "DeadLetterSubject (-dead-letter-subject) \"a.\" is not one NATS subject to publish to: it "
       "has an empty token"},
      {"control byte keeps its own message and hides the value",
       [](Config& c) { c.NatsQueue = "a\tb"; },
       "NatsQueue (-nats-queue) must not contain control characters (found \\x09)"},
      {"value shown quoted", [](Config& c) { c.NatsQueue = "a \xff\""; },
       "NatsQueue (-nats-queue) \"a \\xff\\\"\" is not one NATS subject to publish to: it holds "
       "a blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.set(config);
    util::Status status = validateConfig(config);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.isOk()) << status.message();
    } else {
      ASSERT_FALSE(status.isOk());
      EXPECT_EQ(status.message(), c.error);
      EXPECT_EQ(status.kind(), util::ErrorKind::Invalid);
    }
  }
}

// The value of the setting an option names, as the printout shows it.
std::string fieldText(const Config& config, std::string_view option) {
  std::string text;
  visitField(*findOption(option), config, [&](const auto& v) { text = valueText(v); });
  return text;
}

util::Result<Config> fromCommandLine(std::string_view option, const std::string& value) {
  const std::string arg = "-" + std::string(option) + "=" + value;
  const char* argv[] = {"dozorovudid", arg.c_str()};
  std::ostringstream err;
  auto parsed = parseCommandLine(2, argv, err);
  if (!parsed) return util::Error(parsed.error());
  return parsed->options;
}

TEST(ValidateConfig, ReassemblySettingsReadFromBothSourcesAndRefuseValuesBelowTheirLeast) {
  const struct {
    const char* option;
    const char* default_text;
    const char* least;       // the smallest accepted value, as option text
    const char* least_toml;  // the same as a TOML value
    const char* least_text;  // and as the printout shows it
    const char* below;       // a refused value, as option text; nullptr: none
    const char* error;
  } cases[] = {
      {"reassemble", "false", "true", "true", "true", nullptr, nullptr},
      {"reassembly-max-head", "65536", "1024", "1024", "1024", "1023",
       "ReassemblyMaxHead (-reassembly-max-head) must be at least 1024 (found 1023)"},
      {"reassembly-max-flows", "262144", "1", "1", "1", "0",
       "ReassemblyMaxFlows (-reassembly-max-flows) must be positive (found 0)"},
      {"reassembly-max-flow-pending", "262144", "1", "1", "1", "-1",
       "ReassemblyMaxFlowPending (-reassembly-max-flow-pending) must be positive (found -1)"},
      {"reassembly-max-pending", "67108864", "1", "1", "1", "0",
       "ReassemblyMaxPending (-reassembly-max-pending) must be positive (found 0)"},
      {"reassembly-max-head-bytes", "268435456", "1", "1", "1", "0",
       "ReassemblyMaxHeadBytes (-reassembly-max-head-bytes) must be positive (found 0)"},
      {"reassembly-gap-wait", "5s", "1ns", "\"1ns\"", "1ns", "0s",
       "ReassemblyGapWait (-reassembly-gap-wait) must be positive (found 0s)"},
      {"reassembly-idle", "1m0s", "1ns", "\"1ns\"", "1ns", "-1m",
       "ReassemblyIdle (-reassembly-idle) must be positive (found -1m0s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const Setting* setting = findOption(c.option);
    ASSERT_NE(setting, nullptr);
    EXPECT_EQ(defaultText(*setting), c.default_text);

    auto parsed = fromCommandLine(c.option, c.least);
    ASSERT_TRUE(parsed.isOk()) << parsed.message();
    EXPECT_EQ(fieldText(*parsed, c.option), c.least_text);
    EXPECT_TRUE(validateConfig(*parsed).isOk()) << validateConfig(*parsed).message();

    Config from_file;
    std::vector<std::string> unknown;
    const std::string document = std::string(setting->field) + " = " + c.least_toml + "\n";
    ASSERT_TRUE(overlayToml(document, from_file, &unknown).isOk()) << document;
    EXPECT_TRUE(unknown.empty());
    EXPECT_EQ(fieldText(from_file, c.option), c.least_text);

    if (c.below == nullptr) continue;
    auto refused = fromCommandLine(c.option, c.below);
    ASSERT_TRUE(refused.isOk()) << refused.message();
    util::Status status = validateConfig(*refused);
    ASSERT_FALSE(status.isOk());
    EXPECT_EQ(status.message(), c.error);
    EXPECT_EQ(status.kind(), util::ErrorKind::Invalid);
  }
}

TEST(ValidateConfig, MessageNeverHoldsTheSecret) {
  Config config;
  config.NatsPassword = "secret-part\nrest";
  util::Status status = validateConfig(config);
  ASSERT_FALSE(status.isOk());
  EXPECT_EQ(status.message().find("secret-part"), std::string::npos) << status.message();
}

}  // namespace
}  // namespace doz::settings
