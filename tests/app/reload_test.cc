#include "app/reload.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "app/stop_signals.h"
#include "settings/load_config.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace doz::app {
namespace {

using namespace std::chrono_literals;

settings::CommandLine commandLine(std::vector<std::string> args) {
  std::vector<const char*> argv{"dozorovudid"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream usage;
  auto parsed = settings::parseCommandLine(static_cast<int>(argv.size()), argv.data(), usage);
  EXPECT_TRUE(parsed.isOk()) << usage.str();
  return parsed.isOk() ? *parsed : settings::CommandLine{};
}

constexpr char kFollowing[] =
    "NginxLog = \"/var/log/nginx/access.log\"\n"
    "NginxLogFormat = \"$remote_addr\"\n";

TEST(SettingChanges, NamesWhatDiffersAndNeverShowsASecret) {
  struct Case {
    const char* fault;
    void (*change)(settings::Config&);
    const char* expected;
  };
  const Case cases[] = {
      {"an unchanged configuration reports a change", [](settings::Config&) {}, ""},
      {"a changed string is not named with both values",
       [](settings::Config& c) { c.HostName = "new-host"; }, "HostName \"\" -> \"new-host\""},
      {"a secret's value shows", [](settings::Config& c) { c.NatsPassword = "hunter2"; },
       "NatsPassword (secret)"},
      {"a URL's password shows",
       [](settings::Config& c) { c.NatsURL = "nats://u:hunter2@127.0.0.1:4222"; },
       "NatsURL \"nats://127.0.0.1:4222\" -> \"nats://u:********@127.0.0.1:4222\""},
      {"changes are not listed in setting order, or not all of them",
       [](settings::Config& c) {
         c.HostName = "h";
         c.Quiet = false;
         c.AccessWatchKey = "k3y";
       },
       "Quiet \"true\" -> \"false\", HostName \"\" -> \"h\", AccessWatchKey (secret)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const settings::Config before;
    settings::Config after;
    c.change(after);
    const std::string text = settingChanges(before, after);
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("k3y"), std::string::npos);
  }
}

// A reloader over a command line with -config, its file, and a running source to stop.
struct Harness {
  test::TempDir dir;
  std::string path = dir.write("doz.toml", std::string(kFollowing) + "HostName = \"old\"\n");
  settings::CommandLine command_line = commandLine({"-config", path});
  pipeline::Metrics metrics;
  std::stop_source source_stop;
  Reloader reloader{command_line, metrics};

  settings::Config startingSettings() { return settings::readConfig(command_line).config; }
};

TEST(Reloader, ChangedFileStopsTheSourceAndHandsOverTheNewSettings) {
  test::LogCapture log;
  Harness h;
  h.reloader.running(h.startingSettings(), h.source_stop);
  h.dir.write("doz.toml", std::string(kFollowing) + "HostName = \"new\"\n");
  h.reloader.request();
  ASSERT_TRUE(test::waitUntil([&] { return h.source_stop.stop_requested(); })) << log.all();
  const std::optional<settings::Config> next = h.reloader.stopped();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->HostName, "new");
  EXPECT_EQ(h.metrics.reloads_failed.get(), 0u);
}

TEST(Reloader, RefusedReloadKeepsTheSourceRunningAndSaysWhy) {
  struct Case {
    const char* fault;
    std::string file;      // written before the request; empty: the file is removed
    bool without_config;   // the command line names no file
    const char* extra;     // added to the starting file
    const char* expected;  // in the one log line
  };
  const Case cases[] = {
      {"a file that does not parse is taken", "HostName = \"unclosed\n", false, "", "doz.toml"},
      {"settings a run refuses are taken", std::string(kFollowing) + "NatsQueue = \"a b\"\n", false,
       "", "NatsQueue (-nats-queue) \"a b\" is not one NATS subject"},
      {"a removed file is taken", "", false, "", "No such file"},
      {"a missing -config kills or stops the run", std::string(kFollowing), true, "",
       "no configuration file (-config) to read"},
      {"a replay is started over", std::string(kFollowing) + "HostName = \"new\"\n", false,
       "NginxReplay = \"/var/log/nginx/access.log.1\"\n", "would start over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    test::LogCapture log;
    test::TempDir dir;
    const std::string path = dir.write("doz.toml", std::string(kFollowing) + c.extra);
    const settings::CommandLine command_line =
        c.without_config ? commandLine({"-nginx-log", "/var/log/nginx/access.log", "-nginx-format",
                                        "$remote_addr"})
                         : commandLine({"-config", path});
    pipeline::Metrics metrics;
    std::stop_source source_stop;
    Reloader reloader(command_line, metrics);
    reloader.running(settings::readConfig(command_line).config, source_stop);
    if (c.file.empty()) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    } else {
      dir.write("doz.toml", c.file);
    }
    reloader.request();
    ASSERT_TRUE(test::waitUntil([&] { return metrics.reloads_failed.get() == 1; })) << log.all();
    EXPECT_FALSE(source_stop.stop_requested());
    EXPECT_FALSE(reloader.stopped().has_value());
    EXPECT_EQ(metrics.reloads_ok.get(), 0u);
    ASSERT_EQ(log.count("reload: "), 1u) << log.all();
    EXPECT_EQ(log.count(c.expected), 1u) << log.all();
    EXPECT_EQ(log.count("the running settings stay"), 1u) << log.all();
  }
}

TEST(Reloader, UnchangedFileRestartsNothing) {
  test::LogCapture log;
  Harness h;
  h.reloader.running(h.startingSettings(), h.source_stop);
  h.reloader.request();
  ASSERT_TRUE(test::waitUntil([&] { return h.metrics.reloads_ok.get() == 1; })) << log.all();
  EXPECT_FALSE(h.source_stop.stop_requested());
  EXPECT_EQ(log.count("no setting changed"), 1u) << log.all();
}

TEST(Reloader, RequestDuringTheStartIsTakenOnceTheSourceRuns) {
  test::LogCapture log;
  Harness h;
  const settings::Config starting = h.startingSettings();
  h.dir.write("doz.toml", std::string(kFollowing) + "HostName = \"new\"\n");
  h.reloader.request();
  h.reloader.running(starting, h.source_stop);
  ASSERT_TRUE(test::waitUntil([&] { return h.source_stop.stop_requested(); })) << log.all();
  const std::optional<settings::Config> next = h.reloader.stopped();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->HostName, "new");
}

TEST(Reloader, RequestDuringTheStopIsDroppedWithOneLine) {
  test::LogCapture log;
  Harness h;
  h.reloader.request();
  h.reloader.close();
  h.reloader.running(h.startingSettings(), h.source_stop);
  EXPECT_EQ(log.count("reload: not taken, the sensor is stopping"), 1u) << log.all();
  EXPECT_FALSE(h.source_stop.stop_requested());
}

TEST(StopSignals, HangUpAsksForAReloadAndNeitherStopsNorEndsTheProcess) {
  std::stop_source stop;
  std::atomic<int> reloads{0};
  {
    StopSignals signals(stop, [&reloads] { reloads.fetch_add(1); });
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(test::waitUntil([&] { return reloads.load() == 1; }));
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(test::waitUntil([&] { return reloads.load() == 2; }));
  }
  EXPECT_FALSE(stop.stop_requested());
}

}  // namespace
}  // namespace doz::app
