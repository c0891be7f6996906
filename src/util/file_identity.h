// Which file a record came from, in a form that survives renames and restarts.
//
// A file is known by its device and inode together with a fingerprint of its first bytes:
// the bytes up to and including its first line break, at most kFingerprintBytes of them.
// Rotation may hand an inode to a new file; the new file's first line then differs. Once a
// file's first line is complete its identity stays the same for as long as it is only
// appended to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace doz::util {

inline constexpr size_t kFingerprintBytes = 64;

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t fingerprint_bytes = 0;  // how many leading bytes the fingerprint covers
  uint64_t fingerprint = 0;        // FNV-1a (64 bits) of those bytes
  bool operator==(const FileIdentity&) const = default;
};

// FNV-1a over the fingerprint's share of `first_bytes` (the bytes a file starts with): up
// to and including the first LF, at most kFingerprintBytes. Sets fingerprint_bytes and
// fingerprint of `identity`.
void setFingerprint(std::string_view first_bytes, FileIdentity& identity);

// The identity of the open file `fd` (fstat, and one pread at offset 0). Error kind Io with
// the system's error text.
util::Result<FileIdentity> readFileIdentity(int fd);

// Whether the open file `fd` is the file `saved` was read from: the same device and inode,
// and its first saved.fingerprint_bytes bytes hash to saved.fingerprint. A fingerprint taken
// before the file's first line was complete thus still recognises the file later.
bool sameFile(int fd, const FileIdentity& saved);

// "<device>:<inode>:<fingerprint>", each in hexadecimal.
std::string identityText(const FileIdentity& file);

// Names a position in a file (a line's first byte, a frame's number):
// "<device>:<inode>:<fingerprint>:<offset>", the first three in hexadecimal, the offset in
// decimal. The same input gets the same name on every run.
class PositionNamer {
 public:
  // The view stays valid until the next call.
  std::string_view name(const FileIdentity& file, uint64_t offset);

 private:
  FileIdentity file_;
  bool named_ = false;
  size_t prefix_ = 0;  // bytes of text_ that name the file
  char text_[96];
};

}  // namespace doz::util
