#include "settings/validate_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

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
      {"full wildcard token", [](Config& c) { c.DeadLetterSubject = ">"; },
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

TEST(ValidateConfig, MessageNeverHoldsTheSecret) {
  Config config;
  config.NatsPassword = "secret-part\nrest";
  util::Status status = validateConfig(config);
  ASSERT_FALSE(status.isOk());
  EXPECT_EQ(status.message().find("secret-part"), std::string::npos) << status.message();
}

}  // namespace
}  // namespace doz::settings
