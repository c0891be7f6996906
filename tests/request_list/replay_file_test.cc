// The request-list source: records, fingerprints, pacing and its end conditions.
#include "request_list/replay_file.h"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "record/request.h"
#include "settings/config.h"
#include "support/nats_server.h"
#include "support/nats_subscriber.h"
#include "support/source_harness.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/random.h"

namespace doz::request_list {
namespace {

constexpr int64_t kStart = 1700000000123456789;  // 2023-11-14T22:13:20.123456789Z
// SHA-1 of the text 192.0.2.10.
constexpr const char* kDigest = "56adbd712c6632d3ec32ba4e754292656851bbba";

// Hands out the given draws in turn (cycling) and remembers the seed.
class ScriptedRandom final : public util::Random {
 public:
  explicit ScriptedRandom(std::vector<uint64_t> draws) : draws_(std::move(draws)) {}
  uint64_t uniform(uint64_t n) override {
    ++calls;
    return draws_[next_++ % draws_.size()] % n;
  }
  void seed(uint64_t s) override { seeded = s; }
  std::optional<uint64_t> seeded;
  int calls = 0;

 private:
  std::vector<uint64_t> draws_;
  size_t next_ = 0;
};

// One run of the source over a list file; the file is removed after `passes` passes' worth
// of accepted records, which ends the source with the open error at the next pass.
class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    util::setLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    util::setLogSinkForTesting({});
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Runs replayFile until the file is removed after `records_before_removal` records.
  util::Status run(const std::string& list, size_t records_before_removal, util::Random& random,
                   int64_t sleep_for = 0, std::function<void()> on_publish = {}) {
    path_ = dir_.write("requests.txt", list);
    config_.RequestsFile = path_;
    config_.SleepFor.ns = sleep_for;
    test::CallbackContext ctx{
        config_,
        [&](record::Request&& r) {
          records_.push_back(std::move(r));
          if (on_publish) on_publish();
          if (records_.size() == records_before_removal) ::unlink(path_.c_str());
        },
        [&](std::string_view subject, std::string_view json) -> util::Status {
          fingerprints_.emplace_back(std::string(subject) + " " + std::string(json));
          return {};
        },
        count_,
        clock_,
        random};
    return replayFile(ctx);
  }

  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  test::TempDir dir_;
  std::string path_;
  settings::Config config_;
  util::ManualClock clock_{kStart};
  std::atomic<uint64_t> count_{0};
  std::vector<record::Request> records_;
  std::vector<std::string> fingerprints_;
  std::optional<std::string> saved_tz_;
  std::mutex mutex_;
  std::vector<std::string> log_;  // guarded by mutex_
};

TEST_F(Replay, PageLineGivesRequestAndDigestFingerprintButStylesheetOnlyRequest) {
  ScriptedRandom random({0});
  auto status = run("192.0.2.10 /index\n192.0.2.10 /style.css\n", 2, random);
  EXPECT_FALSE(status);
  ASSERT_EQ(records_.size(), 2u);
  record::Request want;
  want.IpSrc = want.Source = "192.0.2.10";
  want.Url = "/index";
  want.UserAgent = "Dozorovudid/1.0";
  want.Host = std::string(kDemoHost);
  want.CreatedAt = kStart;
  EXPECT_EQ(records_[0], want);
  want.Url = "/style.css";
  EXPECT_EQ(records_[1], want);
  ASSERT_EQ(fingerprints_.size(), 1u);
  EXPECT_EQ(fingerprints_[0],
            std::string("fingerprints_vex ") +
                R"({"cid":"vex","remote":"192.0.2.10","url":"/index","fp":")" + kDigest +
                R"(","created_at":"2023-11-14T22:13:20.123456789Z","source":"192.0.2.10",)"
                R"("x-forwarded-for":"","x-real-ip":"","x-vex-ip":"","grs":null,"geoip":null,)"
                R"("data":null,"b":false})");
  EXPECT_EQ(count_.load(), 2u);
  EXPECT_EQ(random.calls, 1) << "only the page-like line draws";
  EXPECT_EQ(random.seeded, static_cast<uint64_t>(kStart));
}

TEST_F(Replay, DrawOfFiveOrMoreSendsNoFingerprint) {
  ScriptedRandom random({5, 9, 4});
  auto status = run("192.0.2.10 /a\n192.0.2.10 /b\n192.0.2.10 /c\n", 3, random);
  EXPECT_FALSE(status);
  ASSERT_EQ(fingerprints_.size(), 1u);
  EXPECT_NE(fingerprints_[0].find(R"("url":"/c")"), std::string::npos);
}

TEST_F(Replay, SpecialNetworkAlwaysGetsTheFixedFingerprintWithoutDrawing) {
  ScriptedRandom random({9});
  std::string address = std::string(kSpecialNetworkPrefix) + "1.2";
  auto status = run(address + " /home\n" + address + " /logo.png\n", 6, random);  // three passes
  EXPECT_FALSE(status);
  EXPECT_EQ(records_.size(), 6u);
  ASSERT_EQ(fingerprints_.size(), 3u);
  for (const auto& fp : fingerprints_) {
    EXPECT_NE(fp.find(std::string(R"("fp":")") + std::string(kSpecialFingerprint) + "\""),
              std::string::npos)
        << fp;
  }
  EXPECT_EQ(random.calls, 0);
}

TEST_F(Replay, AboutHalfOfPageLinesAreFingerprinted) {
  std::string list;
  for (int i = 0; i < 10; ++i)
    list += "198.51.100." + std::to_string(i) + " /page" + std::to_string(i) + "\n";
  auto status = run(list, 2000, util::processRandom());  // 200 passes
  EXPECT_FALSE(status);
  ASSERT_EQ(records_.size(), 2000u);
  EXPECT_GT(fingerprints_.size(), 800u);
  EXPECT_LT(fingerprints_.size(), 1200u);
}

TEST_F(Replay, SleepForPacesEveryAcceptedLineButNotRejectedOnes) {
  ScriptedRandom random({9});
  std::string list;
  for (int i = 0; i < 10; ++i) list += "192.0.2.1 /x" + std::to_string(i) + "\n";
  list += "192.0.2.1 a\"b\n";  // rejected: bare quote
  auto status = run(list, 10, random, settings::Duration::kSecond);
  EXPECT_FALSE(status);
  EXPECT_EQ(clock_.totalSlept(), 10 * settings::Duration::kSecond);
  // Each record carries the time of its line: one second apart.
  ASSERT_EQ(records_.size(), 10u);
  EXPECT_EQ(records_[9].CreatedAt - records_[0].CreatedAt, 9 * settings::Duration::kSecond);
}

TEST_F(Replay, TimeSpentPublishingCountsTowardsTheSleep) {
  ScriptedRandom random({9});
  auto status = run("192.0.2.1 /a\n192.0.2.1 /b\n", 2, random, settings::Duration::kSecond,
                    [this] { clock_.advance(300 * settings::Duration::kMillisecond); });
  EXPECT_FALSE(status);
  EXPECT_EQ(clock_.totalSlept(), 2 * 700 * settings::Duration::kMillisecond);
}

TEST_F(Replay, OneNanosecondMeansNoPacing) {
  ScriptedRandom random({9});
  auto status = run("192.0.2.1 /a\n192.0.2.1 /b\n", 4, random, 1);
  EXPECT_FALSE(status);
  EXPECT_EQ(clock_.totalSlept(), 0);
}

TEST_F(Replay, FirstLineFixesTheFieldCountAndRejectedLinesAreNotCounted) {
  ScriptedRandom random({9});
  auto status = run("a b c\n192.0.2.1 /x\n192.0.2.2 \"/y\"z w\n", 1, random);
  EXPECT_FALSE(status);
  EXPECT_EQ(records_.size(), 1u);
  EXPECT_EQ(count_.load(), 1u);
  EXPECT_EQ(records_[0].Url, "b");  // the 3-field first line fixes the count
  EXPECT_EQ(log().size(), 2u);
}

TEST_F(Replay, LinesWithFewerThanTwoFieldsAreSkippedWithALogLine) {
  ScriptedRandom random({9});
  // One field per line: each is logged and skipped. The clock, asked once per read with
  // pacing on, removes the file after some passes.
  struct RemovingClock final : util::Clock {
    std::string path;
    int calls = 0;
    int64_t nowNanos() override { return kStart; }
    int64_t monotonicNanos() override {
      if (++calls == 10) ::unlink(path.c_str());
      return 0;
    }
    void sleepFor(int64_t) override {}
    bool sleepFor(int64_t, std::stop_token stop) override { return !stop.stop_requested(); }
  } clock;
  path_ = dir_.write("requests.txt", "only-one-field\n");
  clock.path = path_;
  config_.RequestsFile = path_;
  config_.SleepFor.ns = settings::Duration::kSecond;
  test::CallbackContext ctx{config_, [&](record::Request&& r) { records_.push_back(std::move(r)); },
                            {},      count_,
                            clock,   random};
  auto status = replayFile(ctx);
  EXPECT_FALSE(status);
  EXPECT_TRUE(records_.empty());
  EXPECT_EQ(count_.load(), 0u);
  auto lines = log();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("record on line 1: 1 field(s), an address and a URL are needed"),
            std::string::npos)
      << lines[0];
}

TEST_F(Replay, CsvErrorsAreLoggedWithTheirLineAndColumn) {
  ScriptedRandom random({9});
  auto status = run("192.0.2.1 /a\n192.0.2.1 /b c\n192.0.2.1 a\"b\n192.0.2.1 /d\n", 2, random);
  EXPECT_FALSE(status);
  auto lines = log();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("record on line 2: wrong number of fields"), std::string::npos);
  EXPECT_NE(lines[1].find("parse error on line 3, column 12: bare \" in non-quoted-field"),
            std::string::npos)
      << lines[1];
}

TEST_F(Replay, MissingFileIsASetUpFailureWithTheOpenMessage) {
  ScriptedRandom random({0});
  config_.RequestsFile = dir_.file("absent.txt");
  test::CallbackContext ctx{config_, [](record::Request&&) {}, {}, count_, clock_, random};
  auto status = replayFile(ctx);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.message(), "Failed to open request file '" + config_.RequestsFile + "': open " +
                                  config_.RequestsFile + ": no such file or directory");
}

TEST_F(Replay, FileRemovedBetweenPassesEndsWithTheOpenMessage) {
  ScriptedRandom random({9});
  auto status = run("192.0.2.1 /a\n", 3, random);
  ASSERT_FALSE(status);
  EXPECT_EQ(records_.size(), 3u) << "three whole passes before the removal took effect";
  EXPECT_EQ(status.message().rfind("Failed to open request file '" + path_ + "': open ", 0), 0u);
}

// The list is read again at every pass, which only a regular file allows: a device may
// never end a line (/dev/zero), a pipe without a writer holds open(2), a directory fails
// every read.
TEST_F(Replay, PathsThatAreNoRegularFileAreSetUpFailuresNamingThem) {
  const std::string pipe = dir_.file("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), dir_.path(), pipe}) {
    SCOPED_TRACE(path);
    ScriptedRandom random({0});
    config_.RequestsFile = path;
    test::CallbackContext ctx{config_, [](record::Request&&) {}, {}, count_, clock_, random};
    auto status = replayFile(ctx);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.message(), "Failed to open request file '" + path + "': not a regular file");
    EXPECT_TRUE(log().empty());
  }
}

TEST_F(Replay, LineLongerThanMaxLineBytesIsSkippedWithALogLineAndTheNextOneRead) {
  ScriptedRandom random({9});
  config_.MaxLineBytes = 64;
  auto status = run("192.0.2.1 /" + std::string(100, 'a') + "\n192.0.2.2 /good\n", 1, random);
  EXPECT_FALSE(status);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].Url, "/good");
  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("line 1 is 111 bytes long, more than -max-line-bytes allows (64): skipped"),
      std::string::npos)
      << lines[0];
}

TEST_F(Replay, FailingFingerprintPublishIsIgnored) {
  ScriptedRandom random({0});
  path_ = dir_.write("requests.txt", "192.0.2.1 /a\n192.0.2.1 /b\n");
  config_.RequestsFile = path_;
  int attempts = 0;
  test::CallbackContext ctx{config_,
                            [&](record::Request&& r) {
                              records_.push_back(std::move(r));
                              if (records_.size() == 2) ::unlink(path_.c_str());
                            },
                            [&](std::string_view, std::string_view) -> util::Status {
                              ++attempts;
                              return util::makeError("nats connection is not available",
                                                     util::ErrorKind::Unavailable);
                            },
                            count_,
                            clock_,
                            random};
  EXPECT_FALSE(replayFile(ctx));
  EXPECT_EQ(records_.size(), 2u);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(count_.load(), 2u);
}

// Through a real nats-server: records as their protobuf encoding on the queue subject,
// fingerprints as JSON on "fingerprints_vex".
TEST_F(Replay, RecordsAndFingerprintsReachNats) {
  const std::string url = test::sharedNatsURL();
  test::NatsSubscriber requests(url, "requests");
  test::NatsSubscriber fingerprints(url, "fingerprints_vex");
  ASSERT_TRUE(requests.ok());
  ASSERT_TRUE(fingerprints.ok());
  natsConnection* conn = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&conn, url.c_str()), NATS_OK);

  ScriptedRandom random({0});
  path_ = dir_.write("requests.txt", "192.0.2.10 /index\n192.0.2.11 /app.js\n");
  config_.RequestsFile = path_;
  size_t published = 0;
  test::CallbackContext ctx{config_,
                            [&](record::Request&& r) {
                              auto bytes = r.Marshal();
                              ASSERT_TRUE(bytes);
                              natsConnection_Publish(conn, config_.NatsQueue.c_str(), bytes->data(),
                                                     static_cast<int>(bytes->size()));
                              if (++published == 4) ::unlink(path_.c_str());
                            },
                            [&](std::string_view subject, std::string_view json) -> util::Status {
                              std::string s(subject);
                              natsConnection_Publish(conn, s.c_str(), json.data(),
                                                     static_cast<int>(json.size()));
                              return {};
                            },
                            count_,
                            clock_,
                            random};
  EXPECT_FALSE(replayFile(ctx));
  natsConnection_Flush(conn);
  natsConnection_Destroy(conn);

  auto got = requests.waitFor(4);
  ASSERT_EQ(got.size(), 4u);
  std::vector<std::string> urls;
  for (const auto& bytes : got) {
    record::Request r;
    ASSERT_TRUE(
        r.Unmarshal(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    EXPECT_EQ(r.UserAgent, "Dozorovudid/1.0");
    EXPECT_EQ(r.IpSrc, r.Source);
    urls.push_back(r.Url);
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"/index", "/app.js", "/index", "/app.js"}));
  auto fps = fingerprints.waitFor(2);
  ASSERT_EQ(fps.size(), 2u);
  EXPECT_NE(fps[0].find(std::string(R"("fp":")") + kDigest + "\""), std::string::npos) << fps[0];
}

}  // namespace
}  // namespace doz::request_list
