#include "logs/position_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace doz::logs {
namespace {

const Position kPosition{.path = "/var/log/nginx/access log",
                         .file = {.device = 2049,
                                  .inode = 131090,
                                  .fingerprint_bytes = 64,
                                  .fingerprint = 0x0123456789abcdef},
                         .offset = 987654321};

constexpr char kText[] =
    "dozorovudid position 1\n"
    "path /var/log/nginx/access log\n"
    "device 2049\n"
    "inode 131090\n"
    "fingerprint 64 0123456789abcdef\n"
    "offset 987654321\n";

TEST(PositionFile, TextFormReadsBackToTheSamePosition) {
  auto text = formatPosition(kPosition);
  ASSERT_TRUE(text.isOk());
  EXPECT_EQ(*text, kText);
  auto parsed = parsePosition(*text);
  ASSERT_TRUE(parsed.isOk()) << parsed.message();
  EXPECT_EQ(*parsed, kPosition);
  // The keys may come in another order.
  auto reordered = parsePosition(
      "dozorovudid position 1\noffset 987654321\nfingerprint 64 0123456789abcdef\n"
      "inode 131090\ndevice 2049\npath /var/log/nginx/access log\n");
  ASSERT_TRUE(reordered.isOk()) << reordered.message();
  EXPECT_EQ(*reordered, kPosition);
}

TEST(PositionFile, DamagedTextIsRefusedWithItsCause) {
  const std::string head = "dozorovudid position 1\npath /a\ndevice 1\ninode 2\n";
  struct Case {
    std::string text;
    const char* cause;
    const char* fault;
  };
  const Case cases[] = {
      {"", "empty", "empty file"},
      {"dozorovudid position 2\n", "not a position file of this version", "other version"},
      {"hello\n", "not a position file of this version", "not a position file"},
      {head + "fingerprint 3 00000000000000ff\n", "missing offset", "cut short"},
      {head + "fingerprint 3 00000000000000ff\noffset 5", "line 6: no line break at its end",
       "last line unfinished (torn write)"},
      {head + "fingerprint 3 00000000000000ff\noffset -5\n", "line 6: bad number",
       "negative number"},
      {head + "fingerprint 3 00000000000000ff\noffset 99999999999999999999\n", "line 6: bad number",
       "number beyond 64 bits"},
      {head + "fingerprint 3 00000000000000ff\noffset 12x\n", "line 6: bad number",
       "trailing garbage"},
      {head + "fingerprint 65 00000000000000ff\noffset 1\n", "line 5: bad fingerprint",
       "fingerprint over more bytes than are ever taken"},
      {head + "fingerprint 3 ff\noffset 1\n", "line 5: bad fingerprint", "short hexadecimal"},
      {head + "fingerprint 3 00000000000000FF\noffset 1\n", "line 5: bad fingerprint",
       "upper-case hexadecimal"},
      {head + "fingerprint 3\noffset 1\n", "line 5: bad fingerprint", "fingerprint without value"},
      {head + "device 1\n", "line 5: repeated key", "repeated key"},
      {head + "colour blue\n", "line 5: unknown key", "unknown key"},
      {head + "offset\n", "line 5: no value", "key without value"},
      {"dozorovudid position 1\npath \n", "line 2: empty path", "empty path"},
      {"dozorovudid position 1\ndevice 1\ninode 2\nfingerprint 3 00000000000000ff\noffset 1\n",
       "missing path", "no path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // An exact-size heap copy, so that an over-read is seen by the address checker.
    const std::string copy(c.text);
    auto parsed = parsePosition(copy);
    ASSERT_FALSE(parsed.isOk());
    EXPECT_EQ(parsed.kind(), util::ErrorKind::Invalid);
    EXPECT_EQ(parsed.message(), c.cause);
  }
}

TEST(PositionFile, PathsThatCannotBeWrittenAreRefused) {
  Position p = kPosition;
  p.path = "/tmp/a\nb";
  EXPECT_FALSE(formatPosition(p).isOk());
  p.path.clear();
  EXPECT_FALSE(formatPosition(p).isOk());
}

TEST(PositionFile, WrittenWholeAndReadBack) {
  test::TempDir dir;
  const std::string state = dir.file("position");
  auto missing = readPositionFile(state);
  ASSERT_FALSE(missing.isOk());
  EXPECT_EQ(missing.kind(), util::ErrorKind::NotFound);

  ASSERT_TRUE(writePositionFile(state, kPosition).isOk());
  Position later = kPosition;
  later.offset += 100;
  ASSERT_TRUE(writePositionFile(state, later).isOk());
  auto read = readPositionFile(state);
  ASSERT_TRUE(read.isOk()) << read.message();
  EXPECT_EQ(*read, later);
  EXPECT_FALSE(std::filesystem::exists(state + ".tmp")) << "the temporary file was renamed";

  dir.write("position", std::string(70 * 1024, 'x'));
  auto huge = readPositionFile(state);
  ASSERT_FALSE(huge.isOk());
  EXPECT_EQ(huge.message(), "larger than 64 KiB");

  auto in_missing_dir = writePositionFile(dir.file("no/such/dir/position"), kPosition);
  ASSERT_FALSE(in_missing_dir.isOk());
  EXPECT_EQ(in_missing_dir.kind(), util::ErrorKind::Io);
}

}  // namespace
}  // namespace doz::logs
