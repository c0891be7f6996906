#include "util/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "util/os_error.h"

namespace doz::util {
namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

uint64_t fnv1a(std::string_view bytes) {
  uint64_t hash = kFnvOffset;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= kFnvPrime;
  }
  return hash;
}

}  // namespace

void setFingerprint(std::string_view first_bytes, FileIdentity& identity) {
  std::string_view covered = first_bytes.substr(0, kFingerprintBytes);
  const size_t lf = covered.find('\n');
  if (lf != std::string_view::npos) covered = covered.substr(0, lf + 1);
  identity.fingerprint_bytes = static_cast<uint32_t>(covered.size());
  identity.fingerprint = fnv1a(covered);
}

util::Result<FileIdentity> readFileIdentity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return util::makeError(util::systemErrorText(errno), util::ErrorKind::Io);
  FileIdentity identity;
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  char first[kFingerprintBytes];
  ssize_t n;
  do {
    n = ::pread(fd, first, sizeof first, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return util::makeError(util::systemErrorText(errno), util::ErrorKind::Io);
  setFingerprint(std::string_view(first, static_cast<size_t>(n)), identity);
  return identity;
}

bool sameFile(int fd, const FileIdentity& saved) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (static_cast<uint64_t>(st.st_dev) != saved.device ||
      static_cast<uint64_t>(st.st_ino) != saved.inode)
    return false;
  char first[kFingerprintBytes];
  const size_t want = std::min<size_t>(saved.fingerprint_bytes, sizeof first);
  ssize_t n;
  do {
    n = ::pread(fd, first, want, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<size_t>(n) != want) return false;
  return fnv1a(std::string_view(first, want)) == saved.fingerprint;
}

std::string identityText(const FileIdentity& file) {
  std::string text;
  char digits[16];  // a 64-bit number in hexadecimal
  auto hex = [&](uint64_t value) {
    text.append(digits, std::to_chars(digits, digits + sizeof digits, value, 16).ptr);
  };
  hex(file.device);
  text.push_back(':');
  hex(file.inode);
  text.push_back(':');
  hex(file.fingerprint);
  return text;
}

std::string_view PositionNamer::name(const FileIdentity& file, uint64_t offset) {
  char* const end = text_ + sizeof text_;
  if (!named_ || !(file == file_)) {
    const std::string identity = identityText(file);
    std::memcpy(text_, identity.data(), identity.size());
    text_[identity.size()] = ':';
    prefix_ = identity.size() + 1;
    file_ = file;
    named_ = true;
  }
  char* p = std::to_chars(text_ + prefix_, end, offset).ptr;
  return std::string_view(text_, static_cast<size_t>(p - text_));
}

}  // namespace doz::util
