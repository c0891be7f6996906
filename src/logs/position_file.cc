#include "logs/position_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "util/os_error.h"

namespace doz::logs {
namespace {

constexpr std::string_view kMagic = "dozorovudid position 1";
constexpr size_t kMaxFileBytes = 64 * 1024;

util::Error invalid(std::string why) { return util::makeError(std::move(why)); }

util::Error lineError(size_t line, std::string_view why) {
  return invalid("line " + std::to_string(line) + ": " + std::string(why));
}

// A whole decimal (or, with base 16, exactly 16 hexadecimal digits) number, nothing else.
bool readNumber(std::string_view text, uint64_t& out, int base = 10) {
  if (text.empty() || text.size() > 20) return false;
  if (base == 16 && text.size() != 16) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex = (c >= 'a' && c <= 'f');
    if (!digit && !(base == 16 && hex)) return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

util::Error ioError(std::string_view step, int err) {
  return util::makeError(std::string(step) + ": " + util::systemErrorText(err),
                         util::ErrorKind::Io);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

util::Result<std::string> formatPosition(const Position& p) {
  if (p.path.empty()) return invalid("empty path");
  if (p.path.find('\n') != std::string::npos) return invalid("path holds a line break");
  char fingerprint[17];
  std::snprintf(fingerprint, sizeof fingerprint, "%016llx",
                static_cast<unsigned long long>(p.file.fingerprint));
  std::string text(kMagic);
  text += "\npath " + p.path;
  text += "\ndevice " + std::to_string(p.file.device);
  text += "\ninode " + std::to_string(p.file.inode);
  text += "\nfingerprint " + std::to_string(p.file.fingerprint_bytes) + " " + fingerprint;
  text += "\noffset " + std::to_string(p.offset);
  text += "\n";
  return text;
}

util::Result<Position> parsePosition(std::string_view text) {
  Position p;
  enum Seen : unsigned { kPath = 1, kDevice = 2, kInode = 4, kFingerprint = 8, kOffset = 16 };
  unsigned seen = 0;
  size_t line_number = 0;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return lineError(line_number + 1, "no line break at its end");
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    ++line_number;
    if (line_number == 1) {
      if (line != kMagic) return invalid("not a position file of this version");
      continue;
    }
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return lineError(line_number, "no value");
    const std::string_view key = line.substr(0, blank);
    const std::string_view value = line.substr(blank + 1);
    unsigned bit = 0;
    if (key == "path") {
      if (value.empty()) return lineError(line_number, "empty path");
      p.path.assign(value);
      bit = kPath;
    } else if (key == "device") {
      if (!readNumber(value, p.file.device)) return lineError(line_number, "bad number");
      bit = kDevice;
    } else if (key == "inode") {
      if (!readNumber(value, p.file.inode)) return lineError(line_number, "bad number");
      bit = kInode;
    } else if (key == "fingerprint") {
      const size_t space = value.find(' ');
      uint64_t bytes = 0;
      if (space == std::string_view::npos || !readNumber(value.substr(0, space), bytes) ||
          bytes > util::kFingerprintBytes ||
          !readNumber(value.substr(space + 1), p.file.fingerprint, 16))
        return lineError(line_number, "bad fingerprint");
      p.file.fingerprint_bytes = static_cast<uint32_t>(bytes);
      bit = kFingerprint;
    } else if (key == "offset") {
      if (!readNumber(value, p.offset)) return lineError(line_number, "bad number");
      bit = kOffset;
    } else {
      return lineError(line_number, "unknown key");
    }
    if (seen & bit) return lineError(line_number, "repeated key");
    seen |= bit;
  }
  if (line_number == 0) return invalid("empty");
  if (!(seen & kPath)) return invalid("missing path");
  if (!(seen & kDevice)) return invalid("missing device");
  if (!(seen & kInode)) return invalid("missing inode");
  if (!(seen & kFingerprint)) return invalid("missing fingerprint");
  if (!(seen & kOffset)) return invalid("missing offset");
  return p;
}

util::Result<Position> readPositionFile(const std::string& state_path) {
  const int fd = ::open(state_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return util::makeError("open: " + util::systemErrorText(err),
                           err == ENOENT ? util::ErrorKind::NotFound : util::ErrorKind::Io);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return ioError("read", err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFileBytes) {
      ::close(fd);
      return invalid("larger than 64 KiB");
    }
  }
  ::close(fd);
  return parsePosition(text);
}

util::Status writePositionFile(const std::string& state_path, const Position& position) {
  auto text = formatPosition(position);
  if (!text) return text.error();
  const std::string temp = state_path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ioError("open " + temp, errno);
  if (!writeAll(fd, *text)) {
    const int err = errno;
    ::close(fd);
    return ioError("write " + temp, err);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return ioError("fsync " + temp, err);
  }
  if (::close(fd) != 0) return ioError("close " + temp, errno);
  if (::rename(temp.c_str(), state_path.c_str()) != 0) return ioError("rename " + temp, errno);
  // The rename itself reaches the disk with the directory.
  const size_t slash = state_path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : state_path.substr(0, slash));
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

util::Result<int> lockPositionFile(const std::string& state_path) {
  const std::string lock_path = state_path + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return ioError("open " + lock_path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return ioError("lock " + lock_path, err);
    }
    // The holder's id, as it wrote it: digits only, bounded.
    char text[24];
    ssize_t n;
    do {
      n = ::pread(fd, text, sizeof text - 1, 0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    std::string holder;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) holder += text[i];
    if (holder.empty()) holder = "unknown";
    return invalid("state file " + state_path + " is in use by process " + holder + " (" +
                   lock_path + ")");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || !writeAll(fd, pid)) {
    const int err = errno;
    ::close(fd);
    return ioError("write " + lock_path, err);
  }
  return fd;
}

}  // namespace doz::logs
