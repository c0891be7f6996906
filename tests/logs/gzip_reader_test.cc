#include "logs/gzip_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "support/temp_dir.h"

namespace doz::logs {
namespace {

std::string gzipBytes(const std::string& text) {
  uLongf size = compressBound(text.size()) + 32;
  std::string out(size, '\0');
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct ReadBack {
  std::string text;
  std::string error;  // empty: read to its end
};

// Reads the file in small pieces, so that lines cross the reads.
ReadBack readAll(const std::string& path) {
  ReadBack back;
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  GzipReader reader(fd);
  char piece[7];
  for (;;) {
    auto got = reader.read(piece, sizeof piece);
    if (!got) {
      back.error = got.message();
      break;
    }
    if (*got == 0) break;
    back.text.append(piece, *got);
  }
  ::close(fd);
  return back;
}

TEST(GzipReader, DecompressesWholeOrStopsAtTheDamage) {
  const std::string a = "first line\nsecond line\n";
  const std::string b = "third line\n";
  const std::string whole = gzipBytes(a);
  std::string damaged = whole;
  damaged[damaged.size() / 2] ^= 0x55;
  struct Case {
    const char* fault;
    std::string bytes;
    std::string text;
    const char* error;  // part of the message; "" for none
  };
  const Case cases[] = {
      {"second member after the first is dropped", whole + gzipBytes(b), a + b, ""},
      {"cut short is taken for the end", whole.substr(0, whole.size() - 6), "", "cut short"},
      {"plain text is taken for gzip data", a, "", "damaged"},
      {"damaged bytes are taken for lines", damaged, "", "damaged"},
      {"empty file fails the follower", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    test::TempDir dir;
    const ReadBack back = readAll(dir.write("a.log.1.gz", c.bytes));
    if (*c.error == '\0') {
      EXPECT_EQ(back.error, "");
      EXPECT_EQ(back.text, c.text);
    } else {
      EXPECT_NE(back.error.find(c.error), std::string::npos) << back.error;
      EXPECT_NE(back.error.find("decompressed bytes"), std::string::npos) << back.error;
    }
  }
}

TEST(GzipReader, IdentityIsTheFingerprintOfTheDecompressedStart) {
  test::TempDir dir;
  const std::string text = "first line\nsecond line\n";
  const std::string plain = dir.write("a.log", text);
  const std::string packed = dir.write("a.log.1.gz", gzipBytes(text));
  const int plain_fd = ::open(plain.c_str(), O_RDONLY);
  const int packed_fd = ::open(packed.c_str(), O_RDONLY);
  auto expected = util::readFileIdentity(plain_fd);
  auto got = readGzipIdentity(packed_fd);
  ::close(plain_fd);
  ::close(packed_fd);
  ASSERT_TRUE(expected.isOk() && got.isOk());
  EXPECT_EQ(got->fingerprint_bytes, expected->fingerprint_bytes);
  EXPECT_EQ(got->fingerprint, expected->fingerprint);
  EXPECT_NE(got->inode, expected->inode);
  EXPECT_TRUE(sameFingerprint(text, *expected));
  EXPECT_FALSE(sameFingerprint("first lime\n", *expected));
}

}  // namespace
}  // namespace doz::logs
