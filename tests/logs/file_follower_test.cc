#include "logs/file_follower.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace doz::logs {

void PrintTo(const FollowedLine& l, std::ostream* os) {
  *os << "{offset " << l.offset << ", length " << l.length << ", number " << l.number
      << (l.cut ? ", cut}" : "}");
}

namespace {

using namespace std::chrono_literals;

// Appends to a file the way a web server does: one O_APPEND descriptor, kept open across a
// rotation until reopen() is called.
class Writer {
 public:
  explicit Writer(std::string path) : path_(std::move(path)) { reopen(); }
  ~Writer() { ::close(fd_); }
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void reopen() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Runs nextLine() on a thread of its own and collects the lines.
class Collector {
 public:
  explicit Collector(FileFollower& f) : follower_(f), thread_([this] { run(); }) {}
  ~Collector() {
    follower_.stop();
    thread_.join();
  }
  std::vector<std::string> waitFor(size_t n) {
    test::waitUntil([&] { return lines().size() >= n || finished_; }, 20s);
    return lines();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Where each line stood, as lineInfo() said right after it arrived.
  std::vector<FollowedLine> infos() {
    std::lock_guard lock(mutex_);
    return infos_;
  }
  bool finished() const { return finished_; }
  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  void run() {
    for (;;) {
      auto next = follower_.nextLine();
      std::lock_guard lock(mutex_);
      if (!next) error_ = next.message();
      if (!next || !next->has_value()) break;
      lines_.emplace_back(**next);
      infos_.push_back(follower_.lineInfo());
    }
    finished_ = true;
  }
  FileFollower& follower_;
  std::mutex mutex_;
  std::vector<std::string> lines_;   // guarded by mutex_
  std::vector<FollowedLine> infos_;  // guarded by mutex_
  std::string error_;                // guarded by mutex_
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// Where this process's descriptors open on `path` stand (-1 when none is open on it).
std::vector<long long> readPositions(const std::string& path) {
  std::vector<long long> out;
  const std::string want = std::filesystem::canonical(path).string();
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target.string() != want) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key;
    long long pos = -1;
    while (info >> key) {
      if (key == "pos:") {
        info >> pos;
        break;
      }
    }
    out.push_back(pos);
  }
  return out;
}

// Whether any descriptor of this process reads the (possibly deleted or moved) file whose
// link text is `link_text`.
bool anyDescriptorOn(const std::string& link_text) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == link_text) return true;
  }
  return false;
}

std::unique_ptr<FileFollower> openFollower(const std::string& path, FollowerOptions o = {}) {
  auto f = FileFollower::open(path, o);
  EXPECT_TRUE(f.isOk()) << f.message();
  return f ? std::move(*f) : nullptr;
}

TEST(FileFollower, LinesPresentAtTheStartAreNotRead) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "old 1\nold 2\n");
  auto f = openFollower(path);
  Collector c(*f);
  Writer w(path);
  w.write("new 1\nnew 2\n");
  EXPECT_EQ(c.waitFor(2), (std::vector<std::string>{"new 1", "new 2"}));
}

TEST(FileFollower, LineWrittenInTwoHalvesIsOneLine) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "");
  auto f = openFollower(path);
  Collector c(*f);
  Writer w(path);
  w.write("first half ");
  // Wait until the follower has read the half (both descriptors, the writer's and the
  // follower's, stand after it), so the test sees the half held back.
  ASSERT_TRUE(test::waitUntil([&] {
    return readPositions(path) == std::vector<long long>{11, 11};
  }));
  w.write("second half\nnext\n");
  EXPECT_EQ(c.waitFor(2), (std::vector<std::string>{"first half second half", "next"}));
}

TEST(FileFollower, CarriageReturnStaysAndLongLinesArriveWhole) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "");
  auto f = openFollower(path);
  Collector c(*f);
  Writer w(path);
  const std::string huge(5 * 1024 * 1024 + 17, 'h');
  w.write("crlf\r\n");
  w.write(huge.substr(0, 3'000'000));
  w.write(huge.substr(3'000'000) + "\nafter\n");
  const auto lines = c.waitFor(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "crlf\r");
  EXPECT_EQ(lines[1], huge);
  EXPECT_EQ(lines[2], "after");
}

TEST(FileFollower, MovedFileIsDrainedAndTheNewFileReadFromItsStart) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "");
  auto f = openFollower(path, FollowerOptions{300ms});
  Collector c(*f);
  Writer w(path);
  w.write("before 1\n");
  ASSERT_EQ(c.waitFor(1).size(), 1u);
  std::filesystem::rename(path, dir.file("access.log.1"));
  // The writer has not reopened yet: these lines go to the moved file.
  w.write("late 1\nlate 2\n");
  ASSERT_EQ(c.waitFor(3).size(), 3u);
  w.reopen();  // creates a new file at the path
  w.write("new 1\n");
  EXPECT_EQ(c.waitFor(4), (std::vector<std::string>{"before 1", "late 1", "late 2", "new 1"}));
  // Once quiet, the moved file is closed.
  EXPECT_TRUE(test::waitUntil([&] { return !anyDescriptorOn(dir.file("access.log.1")); }));
}

TEST(FileFollower, MovedFileWrittenWhileTheNewOneExistsLosesNothing) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "");
  auto f = openFollower(path);
  Collector c(*f);
  Writer old_writer(path);
  std::filesystem::rename(path, dir.file("access.log.1"));
  Writer new_writer(path);  // created at once, as logrotate's "create" does
  old_writer.write("old a\nold b\n");
  new_writer.write("new a\n");
  auto lines = c.waitFor(3);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"new a", "old a", "old b"}));
}

TEST(FileFollower, CopyAndTruncateRereadsFromTheStart) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "");
  auto f = openFollower(path);
  Collector c(*f);
  Writer w(path);
  w.write("a long line before the truncation\n");
  ASSERT_EQ(c.waitFor(1).size(), 1u);
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  w.write("after\n");
  EXPECT_EQ(c.waitFor(2), (std::vector<std::string>{"a long line before the truncation", "after"}));
}

TEST(FileFollower, RemovedFileIsWaitedForUntilCreatedAgain) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "");
  auto f = openFollower(path, FollowerOptions{100ms});
  Collector c(*f);
  {
    Writer w(path);
    w.write("one\n");
    ASSERT_EQ(c.waitFor(1).size(), 1u);
  }
  std::filesystem::remove(path);
  ASSERT_TRUE(test::waitUntil([&] { return !anyDescriptorOn(path + " (deleted)"); }));
  Writer w(path);
  w.write("two\nthree\n");
  EXPECT_EQ(c.waitFor(3), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(FileFollower, FileMissingAtTheStartIsReadOnceCreated) {
  test::TempDir dir;
  const std::string path = dir.file("later.log");
  auto f = openFollower(path);
  Collector c(*f);
  Writer w(path);
  w.write("first\n");
  EXPECT_EQ(c.waitFor(1), std::vector<std::string>{"first"});
}

TEST(FileFollower, StopEndsTheStream) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "");
  auto f = openFollower(path);
  Collector c(*f);
  f->stop();
  EXPECT_TRUE(test::waitUntil([&] { return c.finished(); }));
  EXPECT_EQ(c.error(), "");
}

TEST(FileFollower, LinesOverTheBoundArriveCutWithTheirWholeLength) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "old line\n");
  FollowerOptions options;
  options.max_line_bytes = 1000;
  auto f = openFollower(path, options);
  Collector c(*f);
  Writer w(path);
  w.write("short\n");
  w.write(std::string(1000, 'e') + "\n");  // exactly the bound: whole
  // A long line in several writes, longer than one read of the follower, then one more.
  w.write(std::string(100000, 'x'));
  w.write(std::string(100000, 'y'));
  w.write("\nafter\n");
  auto lines = c.waitFor(4);
  ASSERT_EQ(lines.size(), 4u) << c.error();
  EXPECT_EQ(lines[0], "short");
  EXPECT_EQ(lines[1], std::string(1000, 'e'));
  EXPECT_EQ(lines[2], std::string(1000, 'x'));
  EXPECT_EQ(lines[3], "after");
  EXPECT_EQ(
      c.infos(),
      (std::vector<FollowedLine>{
          {9, 5, 1, false}, {15, 1000, 2, false}, {1016, 200000, 3, true}, {201017, 5, 4, false}}));
}

TEST(FileFollower, LineInTheBufferOverTheBoundIsCutToo) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "");
  FollowerOptions options;
  options.max_line_bytes = 4;
  auto f = openFollower(path, options);
  Collector c(*f);
  Writer w(path);
  w.write("abcdefgh\nab\n");
  auto lines = c.waitFor(2);
  EXPECT_EQ(lines, (std::vector<std::string>{"abcd", "ab"}));
  EXPECT_EQ(c.infos(), (std::vector<FollowedLine>{{0, 8, 1, true}, {9, 2, 2, false}}));
}

TEST(FileFollower, TruncationCountsLinesAndOffsetsAfresh) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "");
  auto f = openFollower(path);
  Collector c(*f);
  Writer w(path);
  w.write("first line\n");
  ASSERT_EQ(c.waitFor(1).size(), 1u);
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  w.write("again\n");
  ASSERT_EQ(c.waitFor(2).size(), 2u) << c.error();
  EXPECT_EQ(c.infos(), (std::vector<FollowedLine>{{0, 10, 1, false}, {0, 5, 1, false}}));
}

TEST(FileFollower, NamedPipeIsReadAsWritersSendAndOtherKindsAreRefused) {
  test::TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto f = openFollower(fifo);  // returns without waiting for a writer
  ASSERT_NE(f, nullptr);
  Collector c(*f);
  for (const char* text : {"one\ntw", "o\n"}) {  // a writer that comes and goes, twice
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    ::close(fd);
  }
  EXPECT_EQ(c.waitFor(2), (std::vector<std::string>{"one", "two"})) << c.error();

  for (const std::string& path : {dir.path(), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    auto refused = FileFollower::open(path);
    ASSERT_FALSE(refused.isOk());
    EXPECT_EQ(refused.kind(), util::ErrorKind::Invalid);
    EXPECT_EQ(refused.message(), "not a regular file or a named pipe");
  }
}

TEST(FileFollower, CountsBytesRotationsAndTheMissingFile) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "present before the start\n");
  pipeline::Metrics m;
  auto f = openFollower(path, FollowerOptions{.moved_quiet = 100ms, .metrics = &m});
  Collector c(*f);
  EXPECT_EQ(m.log_file_missing.get(), 0);
  {
    Writer w(path);
    w.write("one\ntw");  // a partial line is read, and counted, before its end arrives
    ASSERT_TRUE(test::waitUntil([&] { return m.log_bytes_read.get() == 6; }));
    w.write("o\n");
    ASSERT_EQ(c.waitFor(2).size(), 2u);
    EXPECT_EQ(m.log_bytes_read.get(), 8u) << "the bytes before the start are not read";
    EXPECT_EQ(m.log_rotations.get(), 0u);
  }
  std::filesystem::remove(path);
  ASSERT_TRUE(test::waitUntil([&] { return m.log_file_missing.get() == 1; }));
  EXPECT_EQ(m.log_rotations.get(), 1u);
  {
    Writer w(path);
    w.write("three\n");
    ASSERT_EQ(c.waitFor(3).size(), 3u);
    EXPECT_EQ(m.log_file_missing.get(), 0);
    EXPECT_EQ(m.log_rotations.get(), 1u) << "removal and re-creation are one rotation";
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    w.write("four\n");
    ASSERT_EQ(c.waitFor(4).size(), 4u);
    EXPECT_EQ(m.log_rotations.get(), 2u) << "the truncation";
  }
  std::filesystem::rename(path, dir.file("access.log.1"));
  Writer w(path);
  w.write("five\n");
  ASSERT_EQ(c.waitFor(5).size(), 5u);
  EXPECT_EQ(m.log_rotations.get(), 3u) << "moved away and replaced";
  EXPECT_EQ(m.log_bytes_read.get(), 8u + 6 + 5 + 5);
}

TEST(FileFollower, UnwatchableDirectoryIsAnError) {
  auto f = FileFollower::open("/nonexistent-dir/access.log");
  ASSERT_FALSE(f.isOk());
  EXPECT_EQ(f.kind(), util::ErrorKind::Io);
}

// Where each line lies, read on the caller's thread from lines that are already there.
struct Placed {
  std::string line;
  util::FileIdentity file;
  uint64_t offset;
  uint64_t end;
};

ResumeOptions startingAt(uint64_t offset) {
  ResumeOptions resume;
  resume.start_offset = offset;
  return resume;
}

std::vector<Placed> placedLines(FileFollower& f, size_t n) {
  std::vector<Placed> out;
  while (out.size() < n) {
    auto next = f.nextLine();
    if (!next || !next->has_value()) break;
    out.push_back(Placed{std::string(**next), f.lineFile(), f.lineInfo().offset, f.lineEnd()});
  }
  return out;
}

TEST(FileFollower, EachLineKnowsItsFileAndOffsets) {
  test::TempDir dir;
  // The second line crosses the follower's 64 KiB read, so it is put together from two.
  const std::string long_line(70'000, 'x');
  const std::string path = dir.write("access.log", "a\n" + long_line + "\nb\r\n");
  auto f = FileFollower::open(path, {}, startingAt(0));
  ASSERT_TRUE(f.isOk()) << f.message();
  const auto lines = placedLines(**f, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].line, "a");
  EXPECT_EQ(lines[0].offset, 0u);
  EXPECT_EQ(lines[0].end, 2u);
  EXPECT_EQ(lines[1].line, long_line);
  EXPECT_EQ(lines[1].offset, 2u);
  EXPECT_EQ(lines[1].end, 70'003u);
  EXPECT_EQ(lines[2].line, "b\r");
  EXPECT_EQ(lines[2].offset, 70'003u);
  EXPECT_EQ(lines[2].end, 70'006u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(lines[0].file.inode, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(lines[0].file.fingerprint_bytes, 2u) << "the first line, \"a\\n\"";
  EXPECT_EQ(lines[2].file, lines[0].file);
}

TEST(FileFollower, ResumesAtAnOffsetAfterFinishingARotatedFile) {
  test::TempDir dir;
  const std::string rotated = dir.write("access.log.1", "old 1\nold 2\nold 3\n");
  const std::string path = dir.write("access.log", "new 1\nnew 2\n");
  ResumeOptions resume = startingAt(0);
  resume.read_first = {ReadFirst{.path = rotated, .offset = 6, .gzip = false, .named_as = {}}};
  auto f = FileFollower::open(path, {}, resume);
  ASSERT_TRUE(f.isOk()) << f.message();
  const auto lines = placedLines(**f, 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].line, "old 2");
  EXPECT_EQ(lines[0].offset, 6u);
  EXPECT_EQ(lines[1].line, "old 3");
  EXPECT_EQ(lines[2].line, "new 1");
  EXPECT_EQ(lines[2].offset, 0u);
  EXPECT_EQ(lines[3].line, "new 2");
  EXPECT_NE(lines[0].file, lines[2].file);

  auto at = FileFollower::open(path, {}, startingAt(6));
  ASSERT_TRUE(at.isOk()) << at.message();
  const auto rest = placedLines(**at, 1);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].line, "new 2");
}

TEST(FileFollower, IdleCallsComeWhileWaiting) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "");
  std::atomic<int> calls{0};
  ResumeOptions resume;
  resume.on_idle = [&] { ++calls; };
  resume.idle_every = 10ms;
  auto f = FileFollower::open(path, {}, resume);
  ASSERT_TRUE(f.isOk()) << f.message();
  Collector c(**f);
  EXPECT_TRUE(test::waitUntil([&] { return calls.load() >= 3; }));
}

}  // namespace
}  // namespace doz::logs
