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

TEST(ValidateConfig, MessageNeverHoldsTheSecret) {
  Config config;
  config.NatsPassword = "secret-part\nrest";
  util::Status status = validateConfig(config);
  ASSERT_FALSE(status.isOk());
  EXPECT_EQ(status.message().find("secret-part"), std::string::npos) << status.message();
}

}  // namespace
}  // namespace doz::settings
