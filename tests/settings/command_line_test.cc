#include "settings/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "settings/option_table.h"

namespace doz::settings {
namespace {

constexpr char kProgram[] = "/usr/bin/dozorovudid";

struct Parsed {
  util::Result<CommandLine> result;
  std::string err;
};

Parsed parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv{kProgram};
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream err;
  auto result = parseCommandLine(static_cast<int>(argv.size()), argv.data(), err);
  return {std::move(result), err.str()};
}

std::string usage() {
  std::ostringstream out;
  writeUsage(kProgram, out);
  return out.str();
}

struct GoodCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const CommandLine&)> check;
};

TEST(CommandLine, AcceptsEveryOptionForm) {
  const GoodCase cases[] = {
      {"no options gives the defaults",
       {},
       [](const CommandLine& c) {
         EXPECT_FALSE(c.options.Live);
         EXPECT_TRUE(c.options.Quiet);
         EXPECT_EQ(c.options.NatsURL, "nats://127.0.0.1:4222");
         EXPECT_EQ(c.options.ResetLiveCaptureAfter.ns, 613 * Duration::kSecond);
         EXPECT_EQ(c.config_path, "");
         EXPECT_FALSE(c.version);
       }},
      {"bool name alone is true",
       {"-live"},
       [](const CommandLine& c) { EXPECT_TRUE(c.options.Live); }},
      {"two minus signs", {"--live"}, [](const CommandLine& c) { EXPECT_TRUE(c.options.Live); }},
      {"bool with attached false",
       {"-quiet=false"},
       [](const CommandLine& c) { EXPECT_FALSE(c.options.Quiet); }},
      {"bool with attached 0 and T",
       {"-quiet=0", "-trace=T"},
       [](const CommandLine& c) {
         EXPECT_FALSE(c.options.Quiet);
         EXPECT_TRUE(c.options.Trace);
       }},
      {"bool takes no separate argument, so parsing stops at it",
       {"-live", "false", "-trace"},
       [](const CommandLine& c) {
         EXPECT_TRUE(c.options.Live);
         EXPECT_FALSE(c.options.Trace);
       }},
      {"string with equals",
       {"-interface=lo"},
       [](const CommandLine& c) { EXPECT_EQ(c.options.Interface, "lo"); }},
      {"string as next argument",
       {"--interface", "lo"},
       [](const CommandLine& c) { EXPECT_EQ(c.options.Interface, "lo"); }},
      {"value may look like an option",
       {"-nats-queue", "-live"},
       [](const CommandLine& c) {
         EXPECT_EQ(c.options.NatsQueue, "-live");
         EXPECT_FALSE(c.options.Live);
       }},
      {"empty value with equals",
       {"-nats-url="},
       [](const CommandLine& c) { EXPECT_EQ(c.options.NatsURL, ""); }},
      {"value keeps further equals signs",
       {"-filter=a=b"},
       [](const CommandLine& c) { EXPECT_EQ(c.options.Filter, "a=b"); }},
      {"last value wins",
       {"-nats-queue=a", "-nats-queue", "b"},
       [](const CommandLine& c) { EXPECT_EQ(c.options.NatsQueue, "b"); }},
      {"hex int",
       {"-snapshot-len=0x2000"},
       [](const CommandLine& c) { EXPECT_EQ(c.options.SnapshotLen, 8192); }},
      {"octal int",
       {"-snapshot-len", "010"},
       [](const CommandLine& c) { EXPECT_EQ(c.options.SnapshotLen, 8); }},
      {"negative int",
       {"-snapshot-len=-1"},
       [](const CommandLine& c) { EXPECT_EQ(c.options.SnapshotLen, -1); }},
      {"duration",
       {"-reconnect-to-nats-after=61s", "-sleep", "250ms"},
       [](const CommandLine& c) {
         EXPECT_EQ(c.options.ReconnectToNatsAfter.ns, 61 * Duration::kSecond);
         EXPECT_EQ(c.options.SleepFor.ns, 250 * Duration::kMillisecond);
       }},
      {"start-up options",
       {"-config", "/etc/doz.toml", "-version"},
       [](const CommandLine& c) {
         EXPECT_EQ(c.config_path, "/etc/doz.toml");
         EXPECT_TRUE(c.version);
       }},
      {"added log-service options",
       {"-log-service-url=https://logs.test", "-log-service-ca=ca.pem"},
       [](const CommandLine& c) {
         EXPECT_EQ(c.options.LogServiceURL, "https://logs.test");
         EXPECT_EQ(c.options.LogServiceCA, "ca.pem");
       }},
      {"double minus ends the options",
       {"-live", "--", "-trace", "-bogus"},
       [](const CommandLine& c) {
         EXPECT_TRUE(c.options.Live);
         EXPECT_FALSE(c.options.Trace);
       }},
      {"lone minus ends the options",
       {"-live", "-", "-trace"},
       [](const CommandLine& c) { EXPECT_FALSE(c.options.Trace); }},
      {"first non-option ends the options",
       {"-live", "extra", "-bogus"},
       [](const CommandLine& c) { EXPECT_TRUE(c.options.Live); }},
      {"empty argument ends the options", {"", "-bogus"}, [](const CommandLine&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.result.isOk()) << p.result.message();
    EXPECT_EQ(p.err, "") << "a good command line writes nothing";
    c.check(*p.result);
  }
}

struct BadCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;
};

TEST(CommandLine, BadCommandLineWritesOneMessageThenUsage) {
  const BadCase cases[] = {
      {"undefined option", {"-bogus"}, "flag provided but not defined: -bogus"},
      {"undefined option with value", {"--bogus=1"}, "flag provided but not defined: -bogus"},
      {"undefined option wins over -version",
       {"-version", "-bogus"},
       "flag provided but not defined: -bogus"},
      {"option name is case-sensitive", {"-Live"}, "flag provided but not defined: -Live"},
      {"three minus signs", {"---live"}, "bad flag syntax: ---live"},
      {"equals sign first", {"-=x"}, "bad flag syntax: -=x"},
      {"double minus and equals", {"--=x"}, "bad flag syntax: --=x"},
      {"missing value at the end", {"-interface"}, "flag needs an argument: -interface"},
      {"missing duration value", {"--sleep"}, "flag needs an argument: -sleep"},
      {"bad bool",
       {"-live=yes"},
       R"(invalid boolean value "yes" for -live: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"empty bool",
       {"-quiet="},
       R"(invalid boolean value "" for -quiet: strconv.ParseBool: parsing "": invalid syntax)"},
      {"bad int",
       {"-snapshot-len=x"},
       R"(invalid value "x" for flag -snapshot-len: strconv.ParseInt: parsing "x": invalid syntax)"},
      {"int out of range",
       {"-snapshot-len", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -snapshot-len: strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range"},
      {"bad octal",
       {"-snapshot-len=09"},
       R"(invalid value "09" for flag -snapshot-len: strconv.ParseInt: parsing "09": invalid syntax)"},
      {"duration without unit",
       {"-sleep=90"},
       R"(invalid value "90" for flag -sleep: time: missing unit in duration 90)"},
      {"duration with unknown unit",
       {"-reset-live-cap-after", "1d"},
       R"(invalid value "1d" for flag -reset-live-cap-after: time: unknown unit d in duration 1d)"},
      {"value with control bytes is quoted",
       {"-snapshot-len=\t"},
       R"(invalid value "\t" for flag -snapshot-len: strconv.ParseInt: parsing "\t": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.args);
    ASSERT_FALSE(p.result.isOk());
    EXPECT_EQ(p.result.kind(), util::ErrorKind::Usage);
    EXPECT_EQ(p.result.message(), c.message);
    EXPECT_EQ(p.err, c.message + "\n" + usage());
  }
}

TEST(CommandLine, HelpPrintsOnlyTheUsageAndIsAUsageError) {
  for (const char* flag : {"-h", "-help", "--h", "--help", "-help=1"}) {
    SCOPED_TRACE(flag);
    Parsed p = parse({"-live", flag, "-bogus"});
    ASSERT_FALSE(p.result.isOk());
    EXPECT_EQ(p.result.kind(), util::ErrorKind::Usage);
    EXPECT_EQ(p.err, usage());
  }
}

TEST(CommandLine, NoProgramPathStillParses) {
  std::ostringstream err;
  auto result = parseCommandLine(0, nullptr, err);
  ASSERT_TRUE(result.isOk());
  EXPECT_EQ(err.str(), "");
}

// The entries of the listing, split at the lines that start with "  -".
std::vector<std::string> usageEntries(const std::string& text) {
  std::vector<std::string> entries;
  size_t pos = text.find('\n') + 1;
  while (pos < text.size()) {
    size_t next = text.find("\n  -", pos);
    next = next == std::string::npos ? text.size() : next + 1;
    entries.push_back(text.substr(pos, next - pos));
    pos = next;
  }
  return entries;
}

TEST(Usage, ListsEveryOptionSortedByName) {
  const std::string text = usage();
  ASSERT_EQ(text.rfind("Usage of /usr/bin/dozorovudid:\n", 0), 0u) << text;
  const std::vector<std::string> entries = usageEntries(text);
  ASSERT_EQ(entries.size(), kSettings.size());
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end())) << text;
  EXPECT_EQ(entries.front().substr(0, 20), "  -access-watch-key ");
  EXPECT_EQ(entries.back().substr(0, 11), "  -version\n");
}

TEST(Usage, EntriesAreByteExact) {
  const std::string text = usage();
  const char* expected_entries[] = {
      "  -access-watch-key string\n    \tAPI key of the outside log-analysis service\n",
      "  -config string\n    \tThe location of the TOML config file\n",
      "  -interface string\n    \tInterface to get packets from (default \"eth0\")\n",
      "  -live\n    \tCapture data in real time from a given interface\n",
      "  -nats-url string\n    \tThe URL of the NATS server (default \"nats://127.0.0.1:4222\")\n",
      "  -quiet\n    \tBe quiet (default true)\n",
      "  -reconnect-to-nats-after duration\n    \treconnect to nats after this time periodically\n",
      "  -reset-live-cap-after duration\n"
      "    \treset the live capture setup after this amount of time (default 10m13s)\n",
      "  -sleep duration\n"
      "    \tSleep this long between sending data (only when replaying a file)\n",
      "  -snapshot-len int\n    \tSnapshot Length in Bytes (default 8192)\n",
      "  -version\n    \tShow version information\n",
  };
  const std::vector<std::string> entries = usageEntries(text);
  for (const char* expected : expected_entries) {
    SCOPED_TRACE(expected);
    EXPECT_NE(std::find(entries.begin(), entries.end(), expected), entries.end()) << text;
  }
}

}  // namespace
}  // namespace doz::settings
