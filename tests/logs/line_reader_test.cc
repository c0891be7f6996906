#include "logs/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace doz::logs {
namespace {

struct Read {
  std::vector<std::string> lines;
  std::optional<util::Error> error;
};

Read readAll(const std::string& content) {
  test::TempDir dir;
  const std::string path = dir.write("log", content);
  const int fd = ::open(path.c_str(), O_RDONLY);
  Read out;
  LineReader reader(fd);
  for (;;) {
    auto next = reader.next();
    if (!next) {
      out.error = next.error();
      break;
    }
    if (!next->has_value()) break;
    out.lines.emplace_back(**next);
  }
  ::close(fd);
  return out;
}

TEST(LineReader, CutsLinesAsTheReplaysNeedThem) {
  const std::string max_line(LineReader::kMaxLineBytes - 1, 'x');
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"plain lines", "a\nb\n", {"a", "b"}},
      {"last line without newline is delivered", "a\nb", {"a", "b"}},
      {"CRLF loses the CR", "a\r\nb\r\n", {"a", "b"}},
      {"CR of an unterminated last line is dropped", "a\r", {"a"}},
      {"only one CR is dropped", "a\r\r\n", {"a\r"}},
      {"CR inside a line stays", "a\rb\n", {"a\rb"}},
      {"empty lines are lines", "\n\nx\n", {"", "", "x"}},
      {"empty file", "", {}},
      {"line of the limit with its newline", max_line + "\nz\n", {max_line, "z"}},
      {"unterminated last line of the limit", "y\n" + max_line, {"y", max_line}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = readAll(c.content);
    EXPECT_FALSE(r.error.has_value()) << r.error->message;
    EXPECT_EQ(r.lines, c.lines);
  }
}

TEST(LineReader, LineOverTheLimitStopsReading) {
  const std::string too_long(LineReader::kMaxLineBytes, 'x');
  for (const std::string& content :
       {"a\n" + too_long + "\nb\n", "a\n" + too_long + "\r\nb\n", "a\n" + too_long}) {
    Read r = readAll(content);
    EXPECT_EQ(r.lines, std::vector<std::string>{"a"});
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->kind, util::ErrorKind::Invalid);
  }
}

TEST(LineReader, LinesAcrossManyBufferFillsStayWhole) {
  std::string content;
  std::vector<std::string> lines;
  for (int i = 0; i < 20000; ++i) {
    lines.push_back(std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'q'));
    content += lines.back() + "\n";
  }
  lines.push_back(std::string(60000, 'L'));  // a long line near the end of a fill
  content += lines.back() + "\n";
  Read r = readAll(content);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.lines, lines);
}

TEST(LineReader, ReadFailureIsAnIoError) {
  test::TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  LineReader reader(fd);
  auto next = reader.next();
  ASSERT_FALSE(next.isOk());
  EXPECT_EQ(next.kind(), util::ErrorKind::Io);
  ::close(fd);
}

TEST(LineReader, EachLineKnowsWhereItStartsInTheFile) {
  test::TempDir dir;
  // Long lines make the reader move what it holds to the front of its buffer.
  const std::string big(60'000, 'y');
  std::string content = "a\r\n\n";
  std::vector<uint64_t> expected = {0, 3};
  for (int i = 0; i < 10; ++i) {
    expected.push_back(content.size());
    content += big + "\n";
  }
  expected.push_back(content.size());
  content += "last";
  const std::string path = dir.write("log", content);
  const int fd = ::open(path.c_str(), O_RDONLY);
  LineReader reader(fd);
  std::vector<uint64_t> offsets;
  for (;;) {
    auto next = reader.next();
    ASSERT_TRUE(next.isOk());
    if (!next->has_value()) break;
    offsets.push_back(reader.lineOffset());
  }
  ::close(fd);
  EXPECT_EQ(offsets, expected);
}

}  // namespace
}  // namespace doz::logs
