// The request-list reader: quoting, separators, field counts and the error texts.
#include "request_list/csv_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace doz::request_list {
namespace {

// Every outcome of reading `input` to its end: records as fields joined by "|", rejected
// records as "ERR " and the message.
std::vector<std::string> readAll(const ReadBytes& source, size_t max_line_bytes = 0) {
  CsvReader reader(source, ' ', max_line_bytes);
  std::vector<std::string> out;
  for (int guard = 0; guard < 100; ++guard) {
    auto got = reader.read();
    if (!got) {
      out.push_back("ERR " + got.message());
      if (got.kind() == util::ErrorKind::Io) break;
      continue;
    }
    if (!*got) break;
    std::string joined;
    for (size_t i = 0; i < reader.fieldCount(); ++i) {
      if (i > 0) joined += "|";
      joined += reader.field(i);
    }
    out.push_back(joined);
  }
  return out;
}

// Hands out the input one byte per read, so every line crosses a buffer refill.
ReadBytes oneByteAtATime(std::string text) {
  auto rest = std::make_shared<std::string>(std::move(text));
  auto pos = std::make_shared<size_t>(0);
  return [rest, pos](std::span<char> out) -> util::Result<size_t> {
    if (*pos == rest->size() || out.empty()) return size_t{0};
    out[0] = (*rest)[(*pos)++];
    return size_t{1};
  };
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> want;
};

const std::string kBare = "bare \" in non-quoted-field";
const std::string kQuote = "extraneous or missing \" in quoted-field";

const Case kCases[] = {
    {"two plain fields", "192.0.2.10 /index\n", {"192.0.2.10|/index"}},
    {"last line without newline", "a b", {"a|b"}},
    {"CR LF line ends lose the CR", "a b\r\nc d\r\n", {"a|b", "c|d"}},
    {"lone CR at the very end is dropped", "a b\r", {"a|b"}},
    {"CR inside a line is kept", "a b\rc\n", {"a|b\rc"}},
    {"empty lines are skipped but counted",
     "\n\r\na b\n\nc\n",
     {"a|b", "ERR record on line 5: wrong number of fields"}},
    {"quoted field keeps its space", "192.0.2.10 \"/a b\"\n", {"192.0.2.10|/a b"}},
    {"doubled quote is one quote", "x \"a\"\"b\"\n", {"x|a\"b"}},
    {"empty quoted field", "\"\" x\n", {"|x"}},
    {"two spaces give an empty field", "a  b\n", {"a||b"}},
    {"leading space gives an empty first field", " a\n", {"|a"}},
    {"trailing space gives an empty last field", "a \n", {"a|"}},
    {"bare quote in a plain field", "x a\"b\n", {"ERR parse error on line 1, column 4: " + kBare}},
    {"text after a closing quote",
     "x \"a\"b\n",
     {"ERR parse error on line 1, column 5: " + kQuote}},
    {"quoted field across lines", "a \"b\nc\"\nd e\n", {"a|b\nc", "d|e"}},
    {"quoted field across lines failing on the later line",
     "a b\na \"b\nc\"x\nd e\n",
     {"a|b", "ERR record on line 2; parse error on line 3, column 2: " + kQuote, "d|e"}},
    {"quoted field not closed before the end",
     "a \"bc\n",
     {"ERR parse error on line 1, column 7: " + kQuote}},
    {"later line with another field count",
     "a b c\nd e\nf g h\n",
     {"a|b|c", "ERR record on line 2: wrong number of fields", "f|g|h"}},
    {"record rejected before any field leaves the count open",
     "a\"b c\nd e\nf g h\n",
     {"ERR parse error on line 1, column 2: " + kBare, "d|e",
      "ERR record on line 3: wrong number of fields"}},
    {"rejected first record still fixes the count",
     "x y \"a\"b\nc d e\nf g\n",
     {"ERR parse error on line 1, column 7: " + kQuote,
      "ERR record on line 2: wrong number of fields", "f|g"}},
    {"empty input", "", {}},
};

TEST(CsvReader, TableOfRecordsAndErrors) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(readFromString(c.input)), c.want);
    EXPECT_EQ(readAll(oneByteAtATime(c.input)), c.want) << "read one byte at a time";
  }
}

const std::string kOverEight = " bytes long, more than -max-line-bytes allows (8): skipped";

// With a bound of 8 bytes per line.
const Case kBoundCases[] = {
    {"line over the bound is skipped and the next one read",
     "a b\n123456789\nc d\n",
     {"a|b", "ERR line 2 is 9" + kOverEight, "c|d"}},
    {"line of exactly the bound is kept", "1234 678\n", {"1234|678"}},
    {"the LF does not count, a CR before it does",
     "1234 67\r\n1234 678\r\n",
     {"1234|67", "ERR line 2 is 9" + kOverEight}},
    {"unterminated last line over the bound",
     "a b\n1234 6789",
     {"a|b", "ERR line 2 is 9" + kOverEight}},
};

TEST(CsvReader, TableOfLinesAgainstTheBound) {
  for (const auto& c : kBoundCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(readFromString(c.input), 8), c.want);
    EXPECT_EQ(readAll(oneByteAtATime(c.input), 8), c.want) << "read one byte at a time";
  }
}

// A source that never ends its line (/dev/zero) must not grow the buffer with it.
TEST(CsvReader, LineOverTheBoundIsReadPastWithoutGrowingTheBuffer) {
  constexpr size_t kLineBytes = 10 * 1024 * 1024;
  const std::string rest = "\nb c\n";
  size_t given = 0;
  size_t largest_read = 0;
  ReadBytes source = [&](std::span<char> out) -> util::Result<size_t> {
    largest_read = std::max(largest_read, out.size());
    size_t n = 0;
    if (given < kLineBytes) {
      n = std::min(out.size(), kLineBytes - given);
      std::memset(out.data(), 'z', n);
    } else {
      n = std::min(out.size(), rest.size() - (given - kLineBytes));
      std::memcpy(out.data(), rest.data() + (given - kLineBytes), n);
    }
    given += n;
    return n;
  };
  EXPECT_EQ(
      readAll(source, 100),
      (std::vector<std::string>{
          "ERR line 1 is 10485760 bytes long, more than -max-line-bytes allows (100): skipped",
          "b|c"}));
  EXPECT_LE(largest_read, CsvReader::kChunkSize);
}

TEST(CsvReader, LineLongerThanTheBufferIsReadWhole) {
  std::string url(3 * CsvReader::kChunkSize + 17, 'u');
  std::string input = "a " + url + "\nb c\n";
  auto got = readAll(readFromString(input));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "a|" + url);
  EXPECT_EQ(got[1], "b|c");
}

TEST(CsvReader, RecordLineNamesWhereTheRecordBegan) {
  CsvReader reader(readFromString("\na \"b\nc\"\nd e\n"), ' ');
  ASSERT_TRUE(*reader.read());
  EXPECT_EQ(reader.recordLine(), 2);
  ASSERT_TRUE(*reader.read());
  EXPECT_EQ(reader.recordLine(), 4);
}

TEST(CsvReader, InputFailureIsAnIoError) {
  int calls = 0;
  CsvReader reader(
      [&calls](std::span<char> out) -> util::Result<size_t> {
        if (calls++ == 0) {
          std::memcpy(out.data(), "a b\n", 4);
          return size_t{4};
        }
        return util::makeError("read x: is a directory", util::ErrorKind::Io);
      },
      ' ');
  ASSERT_TRUE(*reader.read());
  auto got = reader.read();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.kind(), util::ErrorKind::Io);
  EXPECT_EQ(got.message(), "read x: is a directory");
}

}  // namespace
}  // namespace doz::request_list
