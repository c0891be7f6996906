// Where reading of a followed log stands, kept in a small text file across restarts.
//
//   position-file = magic LF path LF device LF inode LF fingerprint LF offset LF
//   magic         = "dozorovudid position 1"          ; the format's version is the 1
//   path          = "path " 1*(byte except LF)        ; the followed path
//   device        = "device " number
//   inode         = "inode " number
//   fingerprint   = "fingerprint " number " " 16hexdigit  ; bytes covered, FNV-1a value
//   offset        = "offset " number                  ; just past the last line done
//   number        = 1*20digit                         ; decimal, fits 64 bits
//
// The lines after the first come in any order, each exactly once. The file is replaced as
// a whole (written beside, flushed to disk, renamed over), so a reader sees the old or the
// new position, never a mix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/file_identity.h"
#include "util/result.h"

namespace doz::logs {

struct Position {
  std::string path;  // the followed path
  util::FileIdentity file;
  uint64_t offset = 0;
  bool operator==(const Position&) const = default;
};

// The text form above. Fails (kind Invalid) for a path that holds an LF or is empty.
util::Result<std::string> formatPosition(const Position& position);

// Reads the text form. Untrusted input: never throws; error kind Invalid with the cause
// ("not a position file", "line 3: bad number", "missing offset", ...).
util::Result<Position> parsePosition(std::string_view text);

// Reads and parses the file at `state_path`. Errors: kind NotFound when there is no file,
// Io ("open: <why>", "read: <why>") when it cannot be read, Invalid as parsePosition (and
// "larger than 64 KiB").
util::Result<Position> readPositionFile(const std::string& state_path);

// Replaces the file at `state_path` with the position: writes `<state_path>.tmp`, flushes
// it to disk, renames it over the file and flushes the directory. Error kind Io with the
// step and the system's error text, or Invalid as formatPosition.
util::Status writePositionFile(const std::string& state_path, const Position& position);

// Takes the lock that keeps one sensor per state file: `<state_path>.lock`, a file that is
// never replaced, locked (flock) through the returned descriptor for as long as it stays
// open, and holding the owner's process id as text. Errors: kind Invalid "state file
// <state_path> is in use by process <pid> (<state_path>.lock)" when another holds it;
// kind Io with the step and the system's error text.
util::Result<int> lockPositionFile(const std::string& state_path);

}  // namespace doz::logs
