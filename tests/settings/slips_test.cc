// What the settings say about an operator's slips: arguments the options never reach, and
// configuration keys that set nothing or carry a bad duration.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "settings/command_line.h"
#include "settings/load_config.h"
#include "settings/option_table.h"
#include "settings/toml_overlay.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace doz::settings {
namespace {

CommandLine parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"dozorovudid"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream err;
  auto parsed = parseCommandLine(static_cast<int>(argv.size()), argv.data(), err);
  EXPECT_TRUE(parsed.isOk()) << err.str();
  EXPECT_EQ(err.str(), "");
  return parsed.isOk() ? *parsed : CommandLine{};
}

TEST(UnreadArguments, TheFirstOneAndAllThatWasNotReadAreNamed) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> unread;
    std::string warning;
  } cases[] = {
      {"all read", {"-quiet=false", "-live", "-nginx-format", "x y"}, {}, ""},
      {"a value after a bool option",
       {"-quiet", "false", "-live"},
       {"false", "-live"},
       "command line: the options end at \"false\", which is not an option; not read: \"false\" "
       "\"-live\"; a bool option takes its value only after \"=\", as in -quiet=false"},
      {"a path",
       {"-nats-url", "nats://127.0.0.1:4222", "/var/log/nginx/access.log"},
       {"/var/log/nginx/access.log"},
       "command line: the options end at \"/var/log/nginx/access.log\", which is not an option; "
       "not read: \"/var/log/nginx/access.log\""},
      {"a word after a bool option that is no bool value",
       {"-live", "eth0"},
       {"eth0"},
       "command line: the options end at \"eth0\", which is not an option; not read: \"eth0\""},
      {"a lone minus",
       {"-", "-live"},
       {"-", "-live"},
       "command line: the options end at \"-\", which is not an option; not read: \"-\" \"-live\""},
      {"after --",
       {"-live", "--", "x"},
       {"x"},
       "command line: \"--\" ends the options; not read: \"x\""},
      {"control bytes are escaped and long tails cut",
       {"a\x1b", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
       {"a\x1b", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
       "command line: the options end at \"a\\x1b\", which is not an option; not read: \"a\\x1b\" "
       "\"2\" \"3\" \"4\" \"5\" \"6\" \"7\" \"8\" and 2 more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandLine command_line = parse(c.args);
    EXPECT_EQ(command_line.unread, c.unread);
    EXPECT_EQ(command_line.unread_warning, c.warning);
  }
  // What came before the stray word still counts.
  const CommandLine stray = parse({"-nats-queue", "q", "-quiet", "false", "-live"});
  EXPECT_EQ(stray.options.NatsQueue, "q");
  EXPECT_TRUE(stray.options.Quiet);
  EXPECT_FALSE(stray.options.Live);
}

TEST(ClosestTomlKey, NamesTheSettingOfANearKeyOnly) {
  const struct {
    const char* key;
    const char* meant;  // nullptr: none is close
  } cases[] = {
      {"NginxLogFormatt", "NginxLogFormat"},
      {"nginxlogfromat", "NginxLogFormat"},  // a swap of neighbours, letter case ignored
      {"NginxFormat", "NginxLogFormat"},
      {"nginx-format", "NginxLogFormat"},  // the option's name
      {"nats-url", "NatsURL"},
      {"Lvie", "Live"},
      {"SleepFr", "SleepFor"},
      {"sleep", "SleepFor"},
      {"Extra", nullptr},
      {"Format", nullptr},
      {"", nullptr},
      {"CompletelyDifferentThing", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Setting* meant = closestTomlKey(c.key);
    if (c.meant == nullptr) {
      EXPECT_EQ(meant, nullptr) << meant->field;
    } else {
      ASSERT_NE(meant, nullptr);
      EXPECT_EQ(meant->field, c.meant);
    }
  }
}

TEST(UnknownKeys, ARunLogsEachAndGoesOnWhileTheCheckWordsLeaveOutIgnored) {
  test::TempDir dir;
  CommandLine command_line;
  command_line.config_path =
      dir.write("doz.toml", "NginxLogFormatt = \"$request\"\nExtra = 1\nNatsQueue = \"q\"\n");
  test::LogCapture log;
  std::ostringstream out;
  const Config config = loadConfig(command_line, out);
  EXPECT_EQ(config.NatsQueue, "q");
  EXPECT_EQ(config.NginxLogFormat, "");
  const std::string path = command_line.config_path;
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          path + ": unknown key \"NginxLogFormatt\" (ignored; did you mean NginxLogFormat?)\n",
          path + ": unknown key \"Extra\" (ignored)\n"}));
  EXPECT_EQ(unknownKeyMessage("f.toml", "NginxLogFormatt", false),
            "f.toml: unknown key \"NginxLogFormatt\" (did you mean NginxLogFormat?)");
  EXPECT_EQ(unknownKeyMessage("f.toml", "Extra", false), "f.toml: unknown key \"Extra\"");
}

TEST(TomlDurations, ABadOneNamesItsKey) {
  const struct {
    const char* document;
    const char* error;
  } cases[] = {
      {"SleepFor = \"5x\"", "time: unknown unit x in duration 5x (key SleepFor)"},
      {"sleepfor = \"5x\"", "time: unknown unit x in duration 5x (key SleepFor)"},
      {"ReassemblyIdle = 60", "time: missing unit in duration 60 (key ReassemblyIdle)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    Config config;
    const util::Status status = overlayToml(c.document, config);
    ASSERT_FALSE(status.isOk());
    EXPECT_EQ(status.message(), c.error);
  }
}

}  // namespace
}  // namespace doz::settings
