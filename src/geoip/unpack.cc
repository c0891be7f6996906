#include "geoip/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "geoip/geoip.h"
#include "util/os_error.h"

namespace doz::geoip {
namespace {

using util::Error;
using util::ErrorKind;
using util::makeError;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Error archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return makeError(text != nullptr ? text : "archive: unknown error", ErrorKind::Invalid);
}

}  // namespace

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

util::Status TempFile::create(const std::string& dir) {
  std::string pattern = dir + "/" + std::string(kTempPrefix) + "XXXXXX";
  fd_ = ::mkstemp(pattern.data());
  if (fd_ < 0) return util::pathError("open", pattern, errno);
  path_ = pattern;
  return {};
}

util::Status TempFile::write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::pathError("write", path_, errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

util::Status TempFile::close() {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return util::pathError("close", path_, errno);
  return {};
}

util::Result<bool> unpackDatabase(const std::string& archive_bytes, const std::string& temp_dir,
                                  TempFile& out) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return makeError("archive: cannot create a reader", ErrorKind::Internal);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
    return archiveError(a.get());
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return false;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(a.get());
    const char* name = archive_entry_pathname(entry);
    if (archive_entry_filetype(entry) != AE_IFREG || name == nullptr ||
        !endsWith(name, kDatabaseSuffix)) {
      continue;
    }
    if (auto s = out.create(temp_dir); !s) return s.error();
    char buffer[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n < 0) return archiveError(a.get());
      if (n == 0) break;
      if (auto s = out.write(buffer, static_cast<size_t>(n)); !s) return s.error();
    }
    if (auto s = out.close(); !s) return s.error();
    return true;
  }
}

}  // namespace doz::geoip
