// Reads a gzip file (RFC 1952; several members one after another, as `cat a.gz b.gz`
// makes) as the bytes it decompresses to, for rotated logs that were compressed.
//
// Threads: one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/file_identity.h"
#include "util/result.h"

namespace doz::logs {

class GzipReader {
 public:
  // Reads from the open file `fd` (not owned; it must outlive the reader) from its
  // current offset.
  explicit GzipReader(int fd);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Decompresses up to `n` bytes into `out`. Returns how many (0 at the end of the data), or
  // an error (kind Io: reading failed; kind Invalid: not gzip data, damaged, or cut short)
  // naming how many decompressed bytes came before it. After an error every call fails.
  util::Result<size_t> read(char* out, size_t n);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether `name` is that of a gzip file (ends with ".gz").
bool gzipName(std::string_view name);

// The identity of the gzip file `fd` (read from its start, leaving its offset there):
// its device and inode with the fingerprint of the bytes it decompresses to. Errors as
// GzipReader::read, or kind Io when the file cannot be read.
util::Result<util::FileIdentity> readGzipIdentity(int fd);

// Whether a file that starts with `first` (at least util::kFingerprintBytes of its bytes,
// or all of them) has the fingerprint of `saved`; device and inode are not compared.
bool sameFingerprint(std::string_view first, const util::FileIdentity& saved);

}  // namespace doz::logs
