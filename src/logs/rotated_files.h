// The rotated copies of a followed log: the files beside it whose names start with its
// name, as logrotate and its kind leave them ("access.log.1", "access.log.2.gz",
// "access.log-20261217"), with what is needed to find a saved file among them and to put
// them in the order they were written.
//
// Threads: pure functions over the file system; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_identity.h"

namespace doz::logs {

struct RotatedFile {
  std::string path;
  std::string name;   // within the directory
  uint64_t size = 0;  // bytes on disk
  int64_t mtime_nanos = 0;
  // N of a name that is the log's name followed by ".N" (1 to 5 digits), alone or with the
  // suffix of a compression (".N.gz", ".N.bz2", ...).
  std::optional<uint32_t> number;
  bool gzip = false;
  // Its lines can be read: a regular file that opens (and, compressed, is gzip data).
  bool readable = false;
  // The name's rest after the log's name starts with '.', '-' or '_' and a digit, as
  // rotation leaves it; other files that share the name's start are only looked at to
  // find the saved file.
  bool rotation_like = false;
  util::FileIdentity file;  // of the bytes it decompresses to, for a gzip file
  std::string first;        // its first bytes (decompressed), at most kFingerprintBytes
};

// The regular files of `dir` whose names start with `base`, other than `base` itself;
// unordered. Files that vanish while they are looked at are left out.
std::vector<RotatedFile> listRotatedFiles(const std::string& dir, const std::string& base);

// Puts `files` in the order they were written, oldest first: by rotation number (higher is
// older) when every file has one, else by modification time, then name.
void sortOldestFirst(std::vector<RotatedFile>& files);

// Whether `name` (after the log's name `base`) looks like a rotated copy of it, and its
// rotation number if it has one.
bool rotationLikeName(std::string_view base, std::string_view name,
                      std::optional<uint32_t>& number);

}  // namespace doz::logs
