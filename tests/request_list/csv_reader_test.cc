// The request-list reader: quoting, separators, field counts and the error texts.
#include "request_list/csv_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace doz::request_list {
namespace {

// Every outcome of reading `input` to its end: records as fields joined by "|", rejected
// records as "ERR " and the message.
std::vector<std::string> readAll(const ReadBytes& source) {
  CsvReader reader(source, ' ');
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
