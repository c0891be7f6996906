#include "logs/followed_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/process.h"
#include "support/source_harness.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/random.h"

namespace doz::logs {
namespace {

using namespace std::chrono_literals;

// Keeps what is offered; wants origins, and settles records only as far as it is told.
class HeldSink final : public pipeline::Sink {
 public:
  explicit HeldSink(bool wants_origin = true) : wants_origin_(wants_origin) {}
  pipeline::SinkKind kind() const override { return pipeline::SinkKind::JetStream; }
  bool wantsOrigin() const override { return wants_origin_; }
  pipeline::Offered offer(record::Request&& request, pipeline::RecordOrigin origin) override {
    std::lock_guard lock(mutex_);
    urls_.push_back(request.Url);
    origins_.emplace_back(origin.id);
    return {.sequence = ++offered_, .accepted = true};
  }
  uint64_t settledThrough() const override {
    std::lock_guard lock(mutex_);
    return std::min(offered_, settled_);
  }
  uint64_t drain(int64_t) override { return 0; }
  void settleThrough(uint64_t n) {
    std::lock_guard lock(mutex_);
    settled_ = n;
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  std::vector<std::string> origins() const {
    std::lock_guard lock(mutex_);
    return origins_;
  }

 private:
  const bool wants_origin_;
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;     // guarded by mutex_
  std::vector<std::string> origins_;  // guarded by mutex_
  uint64_t offered_ = 0;              // guarded by mutex_
  uint64_t settled_ = UINT64_MAX;     // guarded by mutex_
};

// Follows a log the way the follow sources do, on a thread of its own: one record per line
// (its text as the URL), none for a line that starts with '#'. Ending the run destroys the
// FollowedLog, which saves the position.
class FollowRun {
 public:
  FollowRun(const settings::Config& config, pipeline::Sink& sink, const std::string& path)
      : outlet_(sink, metrics_, count_, {}),
        context_{.config = config,
                 .outlet = outlet_,
                 .publishJSON = [](std::string_view, std::string_view) { return util::Status(); },
                 .requestCount = count_,
                 .metrics = metrics_,
                 .clock = util::realClock(),
                 .random = util::processRandom(),
                 .stop = {}} {
    auto opened = FollowedLog::open(context_, path);
    EXPECT_TRUE(opened.isOk()) << opened.message();
    if (!opened) return;
    log_ = std::move(*opened);
    thread_ = std::thread([this] {
      for (;;) {
        auto next = log_->nextLine();
        if (!next || !next->has_value()) break;
        const std::string line(**next);
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
        }
        if (line.starts_with("#")) continue;
        record::Request r;
        r.Url = line;
        log_->deliver(std::move(r));
      }
    });
  }
  ~FollowRun() { finish(); }
  void finish() {
    if (!log_) return;
    log_->stop();
    thread_.join();
    log_.reset();
  }
  std::vector<std::string> waitFor(size_t n) {
    test::waitUntil([&] { return lines().size() >= n; });
    return lines();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  const pipeline::Metrics& metrics() const { return metrics_; }

 private:
  std::atomic<uint64_t> count_{0};
  pipeline::Metrics metrics_;
  pipeline::Outlet outlet_;
  const pipeline::SourceContext context_;
  std::unique_ptr<FollowedLog> log_;
  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
  std::thread thread_;
};

void append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

void rename(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from;
}

// Replaces the file at `path` with `path`.gz, as gzip does.
void gzip(const std::string& path) {
  const std::string text = test::readWholeFile(path);
  gzFile out = gzopen((path + ".gz").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(gzwrite(out, text.data(), static_cast<unsigned>(text.size())),
            static_cast<int>(text.size()));
  ASSERT_EQ(gzclose(out), Z_OK);
  ASSERT_EQ(::unlink(path.c_str()), 0);
}

std::string nameOf(const std::string& path, uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  auto identity = util::readFileIdentity(fd);
  ::close(fd);
  util::PositionNamer namer;
  return std::string(namer.name(*identity, offset));
}

using Lines = std::vector<std::string>;

TEST(FollowedLog, RecordsAreNamedByTheirFileAndLineOffsetOnlyForSinksThatAsk) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "old\n");
  settings::Config config;
  {
    HeldSink sink;
    FollowRun run(config, sink, path);
    append(path, "l1\nl2\n");
    ASSERT_EQ(run.waitFor(2), (Lines{"l1", "l2"}));
    run.finish();
    EXPECT_EQ(sink.origins(), (Lines{nameOf(path, 4), nameOf(path, 7)}));
  }
  {
    HeldSink sink(/*wants_origin=*/false);
    FollowRun run(config, sink, path);
    append(path, "l3\n");
    ASSERT_EQ(run.waitFor(1), (Lines{"l3"}));
    run.finish();
    EXPECT_EQ(sink.origins(), (Lines{""}));
  }
}

// The saved position goes no further than the records the sink has settled; a line without
// a record goes with the records before it.
TEST(FollowedLog, PositionFollowsOnlySettledRecords) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "old\n");
  settings::Config config;
  config.StateFile = dir.file("position");
  HeldSink held;
  held.settleThrough(1);
  {
    FollowRun run(config, held, path);
    append(path, "r1\n#c\nr2\nr3\n");
    ASSERT_EQ(run.waitFor(4).size(), 4u);
  }
  auto saved = readPositionFile(config.StateFile);
  ASSERT_TRUE(saved.isOk()) << saved.message();
  EXPECT_EQ(saved->path, path);
  EXPECT_EQ(saved->offset, 4u + 6u) << "past r1 and the comment, not past r2";

  // The next run sends the unsettled records again.
  HeldSink all;
  FollowRun again(config, all, path);
  EXPECT_EQ(again.waitFor(2), (Lines{"r2", "r3"}));
}

TEST(FollowedLog, ResumesTheSameFileWhereItStopped) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "old\n");
  settings::Config config;
  config.StateFile = dir.file("position");
  HeldSink sink;
  {
    FollowRun run(config, sink, path);
    append(path, "a\nb\n");
    ASSERT_EQ(run.waitFor(2), (Lines{"a", "b"}));
  }
  append(path, "c\nd\n");  // written while nobody follows
  test::LogCapture log;
  FollowRun run(config, sink, path);
  EXPECT_EQ(run.waitFor(2), (Lines{"c", "d"}));
  EXPECT_EQ(log.count("resuming " + path + " at offset 8"), 1u) << log.all();
}

TEST(FollowedLog, FileTruncatedWhileStoppedIsReadFromItsStart) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "");
  settings::Config config;
  config.StateFile = dir.file("position");
  HeldSink sink;
  {
    FollowRun run(config, sink, path);
    append(path, "aaaa\nbbbb\n");
    ASSERT_EQ(run.waitFor(2).size(), 2u);
  }
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  append(path, "x\n");
  test::LogCapture log;
  FollowRun run(config, sink, path);
  EXPECT_EQ(run.waitFor(1), (Lines{"x"}));
  EXPECT_EQ(log.count("is shorter than the saved offset 10"), 1u) << log.all();
  EXPECT_EQ(run.metrics().log_rotations.get(), 1u) << "the truncation counts as a rotation";
}

// The log is followed ("a", "b"), the run ends, "c" is written, then the log is rotated in
// the case's way while nobody follows it. An older rotated file is there all along and must
// not be read again.
TEST(FollowedLog, RotatedWhileStoppedEveryNewerFileIsReadOnceInOrder) {
  struct Case {
    const char* fault;
    void (*rotate)(const test::TempDir& dir, const std::string& path);
    Lines lines;         // read by the next run
    const char* logged;  // with the directory's path before each name
    uint64_t rotations;
  };
  const Case cases[] = {
      {"two renames lose the middle file",
       [](const test::TempDir&, const std::string& path) {
         rename(path, path + ".1");
         append(path, "m1\n");
         rename(path + ".1", path + ".2");
         rename(path, path + ".1");
         append(path, "n1\n");
       },
       {"c", "m1", "n1"},
       "then the files rotated after it, whole: access.log.1",
       2},
      {"saved file compressed after the second rotation (delaycompress) is skipped",
       [](const test::TempDir&, const std::string& path) {
         rename(path, path + ".1");
         append(path, "m1\n");
         rename(path + ".1", path + ".2");
         rename(path, path + ".1");
         gzip(path + ".2");
         append(path, "n1\n");
       },
       {"c", "m1", "n1"},
       "rotated and compressed to @/access.log.2.gz; reading the rest of it from offset 4",
       2},
      {"newer file compressed too is skipped",
       [](const test::TempDir&, const std::string& path) {
         rename(path, path + ".1");
         append(path, "m1\n");
         rename(path + ".1", path + ".2");
         rename(path, path + ".1");
         gzip(path + ".1");
         gzip(path + ".2");
         append(path, "n1\n");
       },
       {"c", "m1", "n1"},
       "then the files rotated after it, whole: access.log.1.gz",
       2},
      {"copy made before truncation is not read",
       [](const test::TempDir& dir, const std::string& path) {
         dir.write("access.log.1", test::readWholeFile(path));
         ASSERT_EQ(::truncate(path.c_str(), 0), 0);
         append(path, "n1\n");
       },
       {"c", "n1"},
       "was copied to @/access.log.1 and truncated; reading the rest of the copy from offset 4",
       1},
      {"newer file of another compression is lost without a word",
       [](const test::TempDir&, const std::string& path) {
         rename(path, path + ".1");
         append(path, "m1\n");
         rename(path + ".1", path + ".2");
         rename(path, path + ".1.bz2");
         append(path, "n1\n");
       },
       {"c", "n1"},
       "cannot read the lines of access.log.1.bz2 (3 bytes); skipped",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    test::TempDir dir;
    dir.write("access.log.7", "ancient\n");
    const std::string path = dir.write("access.log", "");
    settings::Config config;
    config.StateFile = dir.file("position");
    HeldSink sink;
    {
      FollowRun run(config, sink, path);
      append(path, "a\nb\n");
      ASSERT_EQ(run.waitFor(2).size(), 2u);
    }
    append(path, "c\n");
    c.rotate(dir, path);
    test::LogCapture log;
    FollowRun run(config, sink, path);
    EXPECT_EQ(run.waitFor(c.lines.size()), c.lines);
    std::string logged = c.logged;
    if (const size_t at = logged.find('@'); at != std::string::npos) {
      logged.replace(at, 1, dir.path());
    }
    EXPECT_EQ(log.count(logged), 1u) << log.all();
    EXPECT_EQ(run.metrics().log_rotations.get(), c.rotations);
    // Nothing more arrives, and the position goes on in the file at the path.
    append(path, "n2\n");
    Lines more = c.lines;
    more.push_back("n2");
    EXPECT_EQ(run.waitFor(more.size()), more);
    run.finish();
    auto saved = readPositionFile(config.StateFile);
    ASSERT_TRUE(saved.isOk()) << saved.message();
    EXPECT_EQ(saved->offset, 6u) << "past n1 and n2 in the file at the path";
  }
}

TEST(FollowedLog, FileRotatedWhileStoppedTheRestOfItThenTheNewFile) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "");  // empty at the first start
  settings::Config config;
  config.StateFile = dir.file("position");
  HeldSink sink;
  {
    FollowRun run(config, sink, path);
    append(path, "a\nb\n");
    ASSERT_EQ(run.waitFor(2).size(), 2u);
  }
  append(path, "c\n");
  ASSERT_EQ(::rename(path.c_str(), dir.file("access.log-20261215").c_str()), 0);
  dir.write("access.log.2.gz", "compressed bytes");
  dir.write("other.log", "a\nb\nc\n");
  append(path, "n1\nn2\n");
  test::LogCapture log;
  FollowRun run(config, sink, path);
  EXPECT_EQ(run.waitFor(3), (Lines{"c", "n1", "n2"}));
  EXPECT_EQ(log.count("was rotated to " + dir.file("access.log-20261215") +
                      "; reading the rest of it from offset 4"),
            1u)
      << log.all();
  EXPECT_EQ(log.count("cannot read the lines of access.log.2.gz (16 bytes); skipped"), 1u)
      << log.all();
}

TEST(FollowedLog, UnusableStateFileMeansFollowingFromTheEnd) {
  struct Case {
    const char* fault;
    const char* state;  // nullptr: no state file
    const char* logged;
  };
  const Case cases[] = {
      {"no state file", nullptr, "no saved position; following"},
      {"corrupt state file", "dozorovudid position 1\noffset x\n",
       "cannot use it (line 2: bad number); following"},
      {"state file of another format", "{\"offset\": 3}\n", "cannot use it (not a position file"},
      {"position of another path",
       "dozorovudid position 1\npath /elsewhere.log\ndevice 1\ninode 2\n"
       "fingerprint 0 cbf29ce484222325\noffset 3\n",
       "the saved position is one of /elsewhere.log; following"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    test::TempDir dir;
    const std::string path = dir.write("access.log", "old 1\nold 2\n");
    settings::Config config;
    config.StateFile = dir.file("position");
    if (c.state != nullptr) dir.write("position", c.state);
    test::LogCapture log;
    HeldSink sink;
    FollowRun run(config, sink, path);
    append(path, "new\n");
    EXPECT_EQ(run.waitFor(1), (Lines{"new"}));
    EXPECT_EQ(log.count(c.logged), 1u) << log.all();
    run.finish();
    auto saved = readPositionFile(config.StateFile);
    ASSERT_TRUE(saved.isOk()) << saved.message();
    EXPECT_EQ(saved->offset, 16u) << "a good position replaces the unusable one";
  }
}

}  // namespace
}  // namespace doz::logs
