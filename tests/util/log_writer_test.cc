#include "util/log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace doz::util {
namespace {

// A file the writer writes to, read back whole.
class LogFile {
 public:
  LogFile() : path_(dir_.path() + "/log") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  }
  ~LogFile() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

std::string lineOf(int thread, int n) {
  return "thread " + std::to_string(thread) + " line " + std::to_string(n) +
         " with some text to make it longer";
}

TEST(LogWriter, ManyThreadsKeepEveryLineWholeAndEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 5000;
  LogFile file;
  {
    // A small buffer, so that appending threads also write it out themselves.
    LogWriter writer(file.fd(), 4096);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int n = 0; n < kLines; ++n) writer.append("P ", lineOf(t, n));
      });
    }
  }  // joined, then the writer writes out the rest
  std::vector<int> next(kThreads, 0);
  size_t count = 0;
  for (const std::string& line : file.lines()) {
    int t = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "P thread %d line %d", &t, &n), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(line, "P " + lineOf(t, n)) << "a line was cut or mixed with another";
    ASSERT_EQ(n, next[t]) << "thread " << t << " lost a line or changed its order";
    ++next[t];
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

TEST(LogWriter, LinesAreBatchedIntoFewWrites) {
  constexpr int kLines = 20000;
  LogFile file;
  uint64_t writes = 0;
  {
    LogWriter writer(file.fd(), 64 * 1024);
    for (int n = 0; n < kLines; ++n) writer.append("P ", lineOf(0, n));
    writer.flush();
    writes = writer.writes();
  }
  EXPECT_EQ(file.lines().size(), static_cast<size_t>(kLines));
  EXPECT_LE(writes, static_cast<uint64_t>(kLines / 10)) << "one write per line or close to it";
}

TEST(LogWriter, LinesLeaveWithoutAFlushCall) {
  LogFile file;
  LogWriter writer(file.fd());
  writer.append("P ", "first");
  writer.append("P ", "second\n");
  // The flusher writes them out on its own; no flush() here.
  ASSERT_TRUE(test::waitUntil([&] { return file.text() == "P first\nP second\n"; })) << file.text();
}

TEST(LogWriter, FlushWritesEverythingAppendedBefore) {
  LogFile file;
  LogWriter writer(file.fd());
  for (int n = 0; n < 100; ++n) writer.append("", std::to_string(n));
  writer.flush();
  EXPECT_EQ(file.lines().size(), 100u);
  EXPECT_EQ(file.lines().back(), "99");
}

TEST(LogWriter, LineLongerThanTheBufferIsWrittenWholeAfterEarlierLines) {
  LogFile file;
  const std::string longer(10000, 'x');
  {
    LogWriter writer(file.fd(), 256);
    writer.append("P ", "before");
    writer.append("P ", longer);
    writer.append("P ", "after");
  }
  EXPECT_EQ(file.text(), "P before\nP " + longer + "\nP after\n");
}

TEST(LogWriter, LineBreakAddedOnlyWhenMissing) {
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"no line break", "text", "P text\n"},
      {"one line break kept", "text\n", "P text\n"},
      {"empty message", "", "P \n"},
      {"inner line break kept, one added", "a\nb", "P a\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile file;
    {
      LogWriter writer(file.fd());
      writer.append("P ", c.message);
    }
    EXPECT_EQ(file.text(), c.expected);
  }
}

}  // namespace
}  // namespace doz::util
