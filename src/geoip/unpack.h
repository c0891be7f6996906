// Unpacking of the database from the downloaded gzip-compressed tar archive into a
// temporary file. Not thread-safe per TempFile; separate calls are independent.
#pragma once

#include <cstddef>
#include <string>

#include "util/result.h"

namespace doz::geoip {

// A file created by create() in a directory, removed (and closed) when this goes out of
// scope, whatever happened before.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates <dir>/<kTempPrefix><random>. Error: "open <pattern>: <cause>" (Io).
  util::Status create(const std::string& dir);
  // Writes all of `data`. Error: "write <path>: <cause>" (Io).
  util::Status write(const void* data, size_t size);
  // Closes the file, keeping it on disk until destruction. Error: "close <path>: <cause>".
  util::Status close();
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Walks the entries of `archive_bytes` (gzip-compressed tar) in order and copies the first
// regular file whose name ends with kDatabaseSuffix into a new temporary file `out` in
// `temp_dir`. Returns false when the archive has no such entry. Errors: the archive
// reader's text (Invalid), or the temporary file's.
util::Result<bool> unpackDatabase(const std::string& archive_bytes, const std::string& temp_dir,
                                  TempFile& out);

}  // namespace doz::geoip
