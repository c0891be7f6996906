#include "util/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace doz::util {
namespace {

util::FileIdentity identityOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  auto identity = util::readFileIdentity(fd);
  ::close(fd);
  EXPECT_TRUE(identity.isOk());
  return identity ? *identity : util::FileIdentity{};
}

bool same(const std::string& path, const util::FileIdentity& saved) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  const bool result = util::sameFile(fd, saved);
  ::close(fd);
  return result;
}

TEST(FileIdentity, FingerprintCoversTheFirstLineAtMostSixtyFourBytes) {
  struct Case {
    std::string first_bytes;
    uint32_t covered;
    const char* fault;
  };
  const Case cases[] = {
      {"", 0, "empty file"},
      {"abc", 3, "first line not finished yet"},
      {"abc\ndef\n", 4, "first line with its LF"},
      {std::string(100, 'x') + "\n", 64, "long first line cut at 64 bytes"},
      {std::string(63, 'x') + "\nmore", 64, "LF as the 64th byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    util::FileIdentity id;
    util::setFingerprint(c.first_bytes, id);
    EXPECT_EQ(id.fingerprint_bytes, c.covered);
  }
  util::FileIdentity a, b;
  util::setFingerprint("line one\nline two\n", a);
  util::setFingerprint("line one\nanother second line\n", b);
  EXPECT_EQ(a, b) << "only the first line counts";
  util::setFingerprint("line 1\n", b);
  EXPECT_NE(a.fingerprint, b.fingerprint);
}

TEST(FileIdentity, SameFileSurvivesGrowthAndTellsAReusedInodeApart) {
  test::TempDir dir;
  const std::string path = dir.write("access.log", "");
  const util::FileIdentity empty = identityOf(path);
  const std::string other = dir.write("other.log", "");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(::write(fd, "first line\n", 11), 11);
  const util::FileIdentity grown = identityOf(path);
  ASSERT_EQ(::write(fd, "second line\n", 12), 12);
  ::close(fd);
  EXPECT_TRUE(same(path, empty)) << "a fingerprint taken while the file was empty";
  EXPECT_TRUE(same(path, grown)) << "appending keeps the identity";
  EXPECT_EQ(identityOf(path), grown);

  // Same device and inode, other first line: another file (as after truncation and a new
  // first line, or an inode handed on by rotation).
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  const int again = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(::write(again, "other line\n", 11), 11);
  ::close(again);
  EXPECT_FALSE(same(path, grown));
  EXPECT_FALSE(same(other, empty)) << "another inode";
}

TEST(FileIdentity, LineNamesAreFileAndOffset) {
  const util::FileIdentity file{
      .device = 0x803, .inode = 0x1a2b, .fingerprint_bytes = 4, .fingerprint = 0xfedcba9876543210};
  const util::FileIdentity other{
      .device = 0x803, .inode = 0x1a2c, .fingerprint_bytes = 4, .fingerprint = 1};
  util::PositionNamer namer;
  EXPECT_EQ(namer.name(file, 0), "803:1a2b:fedcba9876543210:0");
  EXPECT_EQ(namer.name(file, 12345678901234), "803:1a2b:fedcba9876543210:12345678901234");
  EXPECT_EQ(namer.name(other, 7), "803:1a2c:1:7");
  EXPECT_EQ(namer.name(file, 7), "803:1a2b:fedcba9876543210:7");
}

}  // namespace
}  // namespace doz::util
