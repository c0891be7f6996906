#include "settings/example_config.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "settings/command_line.h"
#include "settings/load_config.h"
#include "settings/toml_overlay.h"

namespace doz::settings {
namespace {

std::string example() {
  std::ostringstream out;
  writeExampleConfig(out);
  return out.str();
}

std::string printout(const Config& config) {
  std::ostringstream out;
  printConfig(config, out);
  return out.str();
}

TEST(ExampleConfig, NamesEveryOptionOfTheUsageListing) {
  std::ostringstream usage;
  writeUsage("dozorovudid", usage);
  const std::string text = example();
  const std::regex option_line(R"(^  -([a-z0-9-]+))");
  std::istringstream lines(usage.str());
  size_t options = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, option_line)) continue;
    ++options;
    const std::string option = "-" + m[1].str();
    EXPECT_TRUE(text.find(option + " ") != std::string::npos ||
                text.find(option + ":") != std::string::npos)
        << option;
  }
  EXPECT_GT(options, 30u);
}

TEST(ExampleConfig, SetsNothingAsItIs) {
  const std::string text = example();
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.empty() || line[0] == '#') << line;
  }
  Config config;
  std::vector<std::string> unknown;
  ASSERT_TRUE(overlayToml(text, config, &unknown).isOk());
  EXPECT_TRUE(unknown.empty());
  EXPECT_EQ(printout(config), printout(Config{}));
}

// Uncommenting every key must give known keys whose values are exactly the defaults: a
// wrong key, type or default shows up here.
TEST(ExampleConfig, EveryKeyUncommentedIsKnownAndHoldsTheDefault) {
  const std::regex key_line(R"(^#([A-Za-z]+ = .*)$)");
  std::string uncommented;
  size_t keys = 0;
  std::istringstream lines(example());
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, key_line)) continue;
    uncommented += m[1].str() + "\n";
    ++keys;
  }
  CommandLine defaults;
  // Start away from the defaults, so that each key has to bring its default back.
  Config config;
  config.NatsQueue = "changed";
  config.ResetLiveCaptureAfter = Duration{};
  config.Quiet = false;
  std::vector<std::string> unknown;
  auto status = overlayToml(uncommented, config, &unknown);
  ASSERT_TRUE(status.isOk()) << status.message() << "\n" << uncommented;
  EXPECT_TRUE(unknown.empty());
  EXPECT_EQ(printout(config), printout(defaults.options));
  for (const char* field :
       {"Live", "NatsURL", "SnapshotLen", "ResetLiveCaptureAfter", "MaxLineBytes"}) {
    EXPECT_NE(uncommented.find(std::string(field) + " = "), std::string::npos) << field;
  }
  EXPECT_GT(keys, 30u);
}

TEST(ExampleConfig, TellsWhereTheSecretsBelong) {
  const std::string text = example();
  for (const char* needle :
       {"NatsPassword and AccessWatchKey in this file", "mode 0640", "group dozorovudid",
        "dozorovudid -check -config", "/etc/dozorovudid/NAME.toml"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }
  const std::string password_entry =
      "# -nats-password string: The password for NATS authentication\n"
      "# A secret: set it here, not on the command line.\n"
      "#NatsPassword = \"\"\n";
  EXPECT_NE(text.find(password_entry), std::string::npos) << text;
}

TEST(TomlString, QuotesBackslashesAndControlBytesAreEscaped) {
  const struct {
    const char* name;
    std::string text;
    const char* toml;
  } cases[] = {
      {"plain", "tcp", R"("tcp")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"control bytes", "a\tb\x7f", R"("a\u0009b\u007f")"},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tomlString(c.text), c.toml);
    Config config;
    ASSERT_TRUE(overlayToml("HostName = " + tomlString(c.text), config).isOk());
    EXPECT_EQ(config.HostName, c.text);
  }
}

}  // namespace
}  // namespace doz::settings
