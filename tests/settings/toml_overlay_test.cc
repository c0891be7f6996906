#include "settings/toml_overlay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace doz::settings {
namespace {

constexpr int64_t kS = Duration::kSecond;

TEST(TomlOverlay, FileKeysReplaceOptionValuesAndAbsentKeysKeepThem) {
  Config config;
  config.NatsQueue = "from-command-line";
  config.Interface = "from-command-line";
  ASSERT_TRUE(overlayToml("NatsQueue = \"b\"\nQuiet = false\n", config).isOk());
  EXPECT_EQ(config.NatsQueue, "b");
  EXPECT_FALSE(config.Quiet);
  EXPECT_EQ(config.Interface, "from-command-line");
  EXPECT_EQ(config.NatsURL, "nats://127.0.0.1:4222");
}

struct KeyCase {
  const char* name;
  std::string document;
  std::string nats_queue;  // what NatsQueue ends as ("requests" when untouched)
};

TEST(TomlOverlay, KeysMatchExactlyThenIgnoringCase) {
  const KeyCase cases[] = {
      {"exact", "NatsQueue = \"x\"", "x"},
      {"lower case", "natsqueue = \"x\"", "x"},
      {"upper case", "NATSQUEUE = \"x\"", "x"},
      {"quoted key", "\"natsQueue\" = \"x\"", "x"},
      {"long s folds to s", "\"Nat\xC5\xBFQueue\" = \"x\"", "x"},
      {"option name matches nothing", "nats-queue = \"x\"", "requests"},
      {"near miss matches nothing", "NatsQueues = \"x\"", "requests"},
      {"key inside a table is not top-level", "[Nats]\nNatsQueue = \"x\"", "requests"},
      {"dotted key is a table", "Other.NatsQueue = \"x\"", "requests"},
      {"array of tables with unknown name", "[[Queues]]\nNatsQueue = \"x\"", "requests"},
      {"later key in the file wins", "natsqueue = \"x\"\nNatsQueue = \"y\"", "y"},
      {"start-up options are not settings", "config = \"x\"\nversion = true", "requests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    auto status = overlayToml(c.document, config);
    ASSERT_TRUE(status.isOk()) << status.message();
    EXPECT_EQ(config.NatsQueue, c.nats_queue);
  }
}

TEST(TomlOverlay, KelvinSignFoldsToK) {
  Config config;
  ASSERT_TRUE(overlayToml("\"AccessWatch\xE2\x84\xAA"
                          "ey\" = \"k\"",
                          config)
                  .isOk());
  EXPECT_EQ(config.AccessWatchKey, "k");
}

struct DurationCase {
  const char* name;
  std::string document;
  int64_t ns;
  std::string error;  // empty when the overlay succeeds
};

TEST(TomlOverlay, DurationFieldsReadTextAndOtherScalarsAsText) {
  const DurationCase cases[] = {
      {"duration string", "ReconnectToNatsAfter = \"90s\"", 90 * kS, ""},
      {"compound string", "ReconnectToNatsAfter = \"1h2m\"", 3720 * kS, ""},
      {"integer zero", "ReconnectToNatsAfter = 0", 0, ""},
      {"integer lacks a unit", "ReconnectToNatsAfter = 90", 0,
       "time: missing unit in duration 90 (key ReconnectToNatsAfter)"},
      {"float as six decimals", "ReconnectToNatsAfter = 1.5", 0,
       "time: missing unit in duration 1.500000 (key ReconnectToNatsAfter)"},
      {"infinity", "ReconnectToNatsAfter = inf", 0,
       "time: invalid duration +Inf (key ReconnectToNatsAfter)"},
      {"boolean", "ReconnectToNatsAfter = true", 0,
       "time: invalid duration true (key ReconnectToNatsAfter)"},
      {"date-time as RFC 3339", "ReconnectToNatsAfter = 1979-05-27T07:32:00Z", 0,
       "time: unknown unit - in duration 1979-05-27T07:32:00Z (key ReconnectToNatsAfter)"},
      {"date-time with offset and fraction", "ReconnectToNatsAfter = 1979-05-27T00:32:00.5-07:00",
       0,
       "time: unknown unit - in duration 1979-05-27T00:32:00.5-07:00 (key ReconnectToNatsAfter)"},
      {"bad duration string", "ReconnectToNatsAfter = \"soon\"", 0,
       "time: invalid duration soon (key ReconnectToNatsAfter)"},
      {"array", "ReconnectToNatsAfter = [\"1s\"]", 0,
       "toml: type mismatch for ReconnectToNatsAfter: expected duration string but found array"},
      {"table", "[ReconnectToNatsAfter]\ns = 1", 0,
       "toml: type mismatch for ReconnectToNatsAfter: expected duration string but found table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.ReconnectToNatsAfter = Duration{5 * kS};
    auto status = overlayToml(c.document, config);
    if (c.error.empty()) {
      ASSERT_TRUE(status.isOk()) << status.message();
    } else {
      ASSERT_FALSE(status.isOk());
      EXPECT_EQ(status.message(), c.error);
      EXPECT_EQ(status.kind(), util::ErrorKind::Invalid);
    }
    EXPECT_EQ(config.ReconnectToNatsAfter.ns, c.ns) << "a failing duration field becomes zero";
  }
}

struct TypeCase {
  const char* name;
  std::string document;
  std::string error;
};

TEST(TomlOverlay, WrongTypeNamesFieldExpectedAndFoundType) {
  const TypeCase cases[] = {
      {"string for int", "SnapshotLen = \"8192\"",
       "toml: type mismatch for SnapshotLen: expected integer but found string"},
      {"float for int", "SnapshotLen = 8192.0",
       "toml: type mismatch for SnapshotLen: expected integer but found float"},
      {"int for bool", "quiet = 0",
       "toml: type mismatch for Quiet: expected boolean but found integer"},
      {"int for string", "NatsURL = 4222",
       "toml: type mismatch for NatsURL: expected string but found integer"},
      {"table for string", "[NatsURL]\nhost = \"x\"",
       "toml: type mismatch for NatsURL: expected string but found table"},
      {"array for string", "Filter = [\"tcp\"]",
       "toml: type mismatch for Filter: expected string but found array"},
      {"date for bool", "Live = 1979-05-27",
       "toml: type mismatch for Live: expected boolean but found date"},
      {"secret value is never echoed", "NatsPassword = 123456",
       "toml: type mismatch for NatsPassword: expected string but found integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    auto status = overlayToml(c.document, config);
    ASSERT_FALSE(status.isOk());
    EXPECT_EQ(status.message(), c.error);
  }
}

TEST(TomlOverlay, AnyInt64IsAcceptedForSnapshotLen) {
  Config config;
  ASSERT_TRUE(overlayToml("SnapshotLen = -9223372036854775808", config).isOk());
  EXPECT_EQ(config.SnapshotLen, std::numeric_limits<int64_t>::min());
}

TEST(TomlOverlay, KeysBeforeTheFailingOneInTheFileStayApplied) {
  Config config;
  auto status =
      overlayToml("NatsQueue = \"first\"\nSnapshotLen = \"bad\"\nInterface = \"after\"\n", config);
  ASSERT_FALSE(status.isOk());
  EXPECT_EQ(config.NatsQueue, "first");
  EXPECT_EQ(config.Interface, "eth0") << "decoding stops at the failing key";
}

struct SyntaxCase {
  const char* name;
  std::string document;
  std::string prefix;  // the message starts with this; toml++'s reason follows
};

TEST(TomlOverlay, SyntaxErrorNamesLineAndLastKeyAndAppliesNothing) {
  const SyntaxCase cases[] = {
      {"error on the first line", "= 1\n", "Near line 1 (last key parsed ''): "},
      {"top-level key before", "NatsQueue = \"x\"\nQuiet = false\nBroken = = 1\n",
       "Near line 3 (last key parsed 'Quiet'): "},
      {"key inside a table", "NatsQueue = \"x\"\n[Servers]\nalpha = 1\n\nbad\n",
       "Near line 5 (last key parsed 'Servers.alpha'): "},
      {"unterminated string", "NatsQueue = \"x\"\nInterface = \"lo\n",
       "Near line 2 (last key parsed 'NatsQueue'): "},
      {"duplicate key", "NatsQueue = \"x\"\nNatsQueue = \"y\"\n",
       "Near line 2 (last key parsed 'NatsQueue'): "},
      {"control bytes in the last key are escaped", "\"a\\nb\" = 1\n!\n",
       "Near line 2 (last key parsed 'a\\x0ab'): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    auto status = overlayToml(c.document, config);
    ASSERT_FALSE(status.isOk());
    EXPECT_EQ(status.message().rfind(c.prefix, 0), 0u) << status.message();
    EXPECT_GT(status.message().size(), c.prefix.size()) << "the reader's reason follows";
    EXPECT_EQ(status.message().find('\n'), std::string::npos);
    EXPECT_EQ(config.NatsQueue, "requests") << "nothing is applied from a file that does not parse";
  }
}

// toml++ 3.3.0 hits undefined behaviour when it asks whether such characters are blanks
// outside a string value (see toml_include.h); the sanitizer build catches a regression.
TEST(TomlOverlay, NonAsciiOutsideStringsIsASyntaxErrorNotUndefinedBehaviour) {
  const char* documents[] = {
      "1.5\xC2\xB5s4m",             // micro sign after a bare key
      "NatsQueue = caf\xC3\xA9",    // Latin-1 letter as a bare value
      "NatsQueue\xCE\xBC = \"x\"",  // Greek letter inside a bare key
      ("[Se\xD0\x96"
       "ction]\nx = 1"),                          // Cyrillic letter in a table name
      "NatsQueue = \"\"\"a\\\n  \xCE\xBC\"\"\"",  // mu after a line-ending backslash
      "x = 1 \xEF\xB9\xB0",                       // Arabic presentation form after a value
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    Config config;
    auto status = overlayToml(document, config);
    if (!status.isOk()) {
      EXPECT_EQ(status.message().rfind("Near line ", 0), 0u) << status.message();
    }
  }
}

TEST(TomlOverlay, NonAsciiInsideStringsIsKept) {
  Config config;
  auto status = overlayToml(
      "SleepFor = \"1.5\xC2\xB5s\"\nHostName = \"caf\xC3\xA9\"\n"
      "NginxLogFormat = \"\"\"a \\\n  \xCE\xBC\"\"\"\n",
      config);
  ASSERT_TRUE(status.isOk()) << status.message();
  EXPECT_EQ(config.SleepFor.ns, 1500);
  EXPECT_EQ(config.HostName, "caf\xC3\xA9");
  EXPECT_EQ(config.NginxLogFormat, "a \xCE\xBC");
}

TEST(TomlOverlayFile, UnreadableFileIsAnIoErrorWithTheSystemText) {
  test::TempDir dir;
  Config config;
  auto missing = overlayTomlFile(dir.file("absent.toml"), config);
  ASSERT_FALSE(missing.isOk());
  EXPECT_EQ(missing.kind(), util::ErrorKind::Io);
  EXPECT_EQ(missing.message(), "No such file or directory");
}

TEST(TomlOverlayFile, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  test::TempDir dir;
  const std::string fifo = dir.file("fifo.toml");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string bound_key = "HostName = \"h\"\n";
  const std::string at_bound =
      bound_key + std::string(kMaxConfigFileBytes - bound_key.size(), '\n');
  const struct {
    const char* name;
    std::string path;
    const char* error;  // nullptr: read and applied
  } cases[] = {
      {"directory", dir.path(), "not a regular file"},
      {"endless device", "/dev/zero", "not a regular file"},
      {"FIFO without a writer is not waited on", fifo, "not a regular file"},
      {"one byte over the bound", dir.write("big.toml", at_bound + "\n"), "larger than 1 MiB"},
      {"exactly the bound", dir.write("bound.toml", at_bound), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    auto status = overlayTomlFile(c.path, config);
    if (c.error == nullptr) {
      ASSERT_TRUE(status.isOk()) << status.message();
      EXPECT_EQ(config.HostName, "h");
    } else {
      ASSERT_FALSE(status.isOk());
      EXPECT_EQ(status.kind(), util::ErrorKind::Io);
      EXPECT_EQ(status.message(), c.error);
      EXPECT_EQ(config.HostName, "") << "a refused file applies nothing";
    }
  }
}

TEST(TomlOverlay, UnknownKeysAreListedInDocumentOrder) {
  const struct {
    const char* name;
    std::string document;
    std::vector<std::string> unknown;
  } cases[] = {
      {"none", "NatsQueue = \"x\"\nnatsurl = \"nats://127.0.0.1:1\"\n", {}},
      {"option names, near misses and tables",
       "nats-url = \"x\"\nQuiet = false\nNatsQueues = \"y\"\n[Extra]\nNatsURL = \"z\"\n",
       {"nats-url", "NatsQueues", "Extra"}},
      {"start-up options have no key",
       "config = \"a.toml\"\nversion = true\n",
       {"config", "version"}},
      {"listed also when a later key fails",
       "Bogus = 1\nSnapshotLen = \"8192\"\nLater = 2\n",
       {"Bogus", "Later"}},
      {"control bytes in a key are escaped", "\"a\\u001bb\" = 1\n", {"a\\x1bb"}},
      {"a document that does not parse lists nothing", "Bogus = 1\n= 2\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    std::vector<std::string> unknown;
    (void)overlayToml(c.document, config, &unknown);
    EXPECT_EQ(unknown, c.unknown);
  }
}

TEST(TomlOverlayFile, FixtureSetsEveryKindOfSetting) {
  Config config;
  auto status = overlayTomlFile(DOZ_FIXTURES_DIR "/settings/full.toml", config);
  ASSERT_TRUE(status.isOk()) << status.message();
  EXPECT_FALSE(config.Quiet);
  EXPECT_TRUE(config.Live);
  EXPECT_EQ(config.Interface, "lo");
  EXPECT_EQ(config.SnapshotLen, 0x4000);
  EXPECT_EQ(config.NatsQueue, "from-file");
  EXPECT_EQ(config.NatsPassword, "s3cret-from-file");
  EXPECT_EQ(config.ReconnectToNatsAfter.ns, 90 * kS);
  EXPECT_EQ(config.ResetLiveCaptureAfter.ns, 3600 * kS);
  EXPECT_EQ(config.LogServiceURL, "https://logs.example.test");
  EXPECT_EQ(config.NatsURL, "nats://127.0.0.1:4222") << "unknown keys and tables are ignored";
}

}  // namespace
}  // namespace doz::settings
