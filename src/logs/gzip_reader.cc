#include "logs/gzip_reader.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "util/os_error.h"

namespace doz::logs {
namespace {

constexpr size_t kInputBytes = 64 * 1024;
// Window bits for inflateInit2: the largest window, with a gzip header expected.
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

struct GzipReader::State {
  int fd = -1;
  z_stream zs{};
  bool ready = false;      // inflateInit2 succeeded
  bool at_end = false;     // the file has no more bytes
  bool in_member = false;  // inside a gzip member (its end not reached yet)
  uint64_t produced = 0;   // decompressed bytes handed out
  std::optional<util::Error> failed;
  std::unique_ptr<unsigned char[]> input{new unsigned char[kInputBytes]};

  ~State() {
    if (ready) inflateEnd(&zs);
  }
  util::Error fail(std::string why, util::ErrorKind kind) {
    failed = util::makeError(
        std::move(why) + " after " + std::to_string(produced) + " decompressed bytes", kind);
    return *failed;
  }
};

GzipReader::GzipReader(int fd) : state_(std::make_unique<State>()) {
  state_->fd = fd;
  state_->ready = inflateInit2(&state_->zs, kGzipWindowBits) == Z_OK;
}

GzipReader::~GzipReader() = default;

util::Result<size_t> GzipReader::read(char* out, size_t n) {
  State& s = *state_;
  if (s.failed) return *s.failed;
  if (!s.ready) return s.fail("cannot set up decompression", util::ErrorKind::Internal);
  z_stream& zs = s.zs;
  zs.next_out = reinterpret_cast<unsigned char*>(out);
  zs.avail_out = static_cast<uInt>(std::min<size_t>(n, UINT32_MAX));
  const uInt wanted = zs.avail_out;
  while (zs.avail_out == wanted) {
    if (zs.avail_in == 0 && !s.at_end) {
      ssize_t got;
      do {
        got = ::read(s.fd, s.input.get(), kInputBytes);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return s.fail("read: " + util::systemErrorText(errno), util::ErrorKind::Io);
      if (got == 0) s.at_end = true;
      zs.next_in = s.input.get();
      zs.avail_in = static_cast<uInt>(got);
    }
    if (zs.avail_in == 0 && s.at_end) {
      if (s.in_member) return s.fail("cut short", util::ErrorKind::Invalid);
      break;
    }
    s.in_member = true;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Another member may follow.
      s.in_member = false;
      if (inflateReset(&zs) != Z_OK) return s.fail("cannot restart", util::ErrorKind::Internal);
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) continue;  // more input needed
    if (rc != Z_OK) {
      return s.fail(std::string("damaged (") + (zs.msg != nullptr ? zs.msg : "zlib error") + ")",
                    util::ErrorKind::Invalid);
    }
  }
  const size_t made = wanted - zs.avail_out;
  s.produced += made;
  return made;
}

bool gzipName(std::string_view name) { return name.size() > 3 && name.ends_with(".gz"); }

util::Result<util::FileIdentity> readGzipIdentity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return util::makeError(util::systemErrorText(errno), util::ErrorKind::Io);
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return util::makeError(util::systemErrorText(errno), util::ErrorKind::Io);
  }
  char first[util::kFingerprintBytes];
  size_t have = 0;
  {
    GzipReader reader(fd);
    while (have < sizeof first) {
      auto got = reader.read(first + have, sizeof first - have);
      if (!got) return got.error();
      if (*got == 0) break;
      have += *got;
    }
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return util::makeError(util::systemErrorText(errno), util::ErrorKind::Io);
  }
  util::FileIdentity identity{.device = static_cast<uint64_t>(st.st_dev),
                              .inode = static_cast<uint64_t>(st.st_ino)};
  util::setFingerprint(std::string_view(first, have), identity);
  return identity;
}

bool sameFingerprint(std::string_view first, const util::FileIdentity& saved) {
  if (saved.fingerprint_bytes > first.size()) return false;
  util::FileIdentity mine;
  util::setFingerprint(first.substr(0, saved.fingerprint_bytes), mine);
  return mine.fingerprint_bytes == saved.fingerprint_bytes && mine.fingerprint == saved.fingerprint;
}

}  // namespace doz::logs
